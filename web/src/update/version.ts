import versionFile from '../../../VERSION?raw';

// The version compiled into the page, from the same VERSION file the shell is
// built from; the update check compares the published release against it.
export const appVersion = versionFile.trim();

function numericPart(part: string | undefined): number {
  if (part === undefined) return 0;
  const digits = /^\d+/.exec(part);
  return digits ? Number.parseInt(digits[0], 10) : 0;
}

// Dot-separated numbers compared part by part; a missing or non-numeric part
// counts as 0, so "1.0" equals "1.0.0" and "0.1.x" equals "0.1.0".
export function compareVersions(a: string, b: string): 1 | 0 | -1 {
  const left = a.split('.');
  const right = b.split('.');
  const length = Math.max(left.length, right.length);
  for (let i = 0; i < length; i++) {
    const x = numericPart(left[i]);
    const y = numericPart(right[i]);
    if (x !== y) return x > y ? 1 : -1;
  }
  return 0;
}
