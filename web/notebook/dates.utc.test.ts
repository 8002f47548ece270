process.env.TZ = "UTC";
import { dateSuite } from "./testing/dateSuite";

dateSuite("UTC", 0);
