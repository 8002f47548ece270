process.env.TZ = "America/Los_Angeles";
import { dateSuite } from "./testing/dateSuite";

dateSuite("America/Los_Angeles", 480);
