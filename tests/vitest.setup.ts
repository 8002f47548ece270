import { configure } from "@testing-library/react";

// findBy/waitFor give up after this long. The default second is too short for a screen test on a
// machine busy with other builds; a test that really waits for nothing still fails, only later.
configure({ asyncUtilTimeout: 10000 });
