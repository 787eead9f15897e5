// Run before every test file.
import { configure } from '@testing-library/dom';

// waitFor and findBy re-check on every change of the document, so they return
// as soon as what they wait for is there; their limit only bounds a failure.
// Its default (1 s) is too short for a loaded CI machine; it stays below the
// test's own limit so a failure names the awaited condition, not a time-out.
configure({ asyncUtilTimeout: 20_000 });
