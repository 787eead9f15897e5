import { expect, test } from 'vitest';
import { compareVersions } from '../../src/update/version';

test.each([
  ['0.1.11', '0.1.9', 1],
  ['0.1.9', '0.1.11', -1],
  ['0.1.11', '0.1.11.0', 0],
  ['1.0', '1.0.0', 0],
  ['0.2', '0.1.99', 1],
  ['0.1.x', '0.1.0', 0],
  ['0.1.2-beta', '0.1.2', 0],
  ['0.1.10rc1', '0.1.9', 1],
  ['', '0', 0],
  ['0.0.1', '', 1],
  ['10.0.0', '9.99.99', 1],
  ['1.-1', '1.0', 0],
])('compareVersions(%j, %j) = %i', (a, b, expected) => {
  expect(compareVersions(a, b)).toBe(expected);
});
