process.env.TZ = "Pacific/Kiritimati";
import { dateSuite } from "./testing/dateSuite";

dateSuite("Pacific/Kiritimati", -840);
