import { configure } from "@testing-library/react";
import { beforeEach } from "vitest";
import { setPlanRecordStore } from "../web/notebook/planRecord";

// findBy/waitFor give up after this long. The default second is too short for a screen test on a
// machine busy with other builds; a test that really waits for nothing still fails, only later.
configure({ asyncUtilTimeout: 10000 });

// What the daily plan wrote is kept per device; every test starts as a device that wrote none.
beforeEach(() => setPlanRecordStore(null));
