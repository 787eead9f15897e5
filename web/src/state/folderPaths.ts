// The page's own comparison key for library folders: it decides whether a
// chosen folder is new, already listed, or nested inside (or around) a listed
// one. The back end applies its own rules; this key only serves the page.

function isBareDrive(text: string): boolean {
  return /^[A-Za-z]:$/.test(text);
}

export function normalizeFolderPath(path: string): string {
  let text = path.trim().replace(/\\/g, '/');
  if (text.slice(0, 8).toLowerCase() === '//?/unc/') text = `//${text.slice(8)}`;
  else if (text.startsWith('//?/')) text = text.slice(4);
  let key = text.replace(/\/+$/, '');
  if (isBareDrive(key)) key = `${key}/`;
  else if (key === '') key = text;
  if (/^[A-Za-z]:/.test(key) || key.startsWith('//')) key = key.toLowerCase();
  return key;
}

// A key made only of slashes is the file-system root: it holds every absolute path.
function isRootKey(key: string): boolean {
  return key.length > 0 && /^\/+$/.test(key);
}

function contains(outer: string, inner: string): boolean {
  if (isRootKey(outer)) return inner.startsWith('/') && inner !== outer;
  return inner.startsWith(`${outer}/`);
}

export function keysNested(a: string, b: string): boolean {
  if (a === '' || b === '') return false;
  return contains(a, b) || contains(b, a);
}

// Existing paths first, then the chosen ones; a path is kept as given unless
// its key is empty, repeats a kept key, or is nested with one.
export function mergeFolderRoots(existing: readonly string[], chosen: readonly string[]): string[] {
  const kept: string[] = [];
  const keys: string[] = [];
  for (const path of [...existing, ...chosen]) {
    const key = normalizeFolderPath(path);
    if (key === '') continue;
    if (keys.some((other) => other === key || keysNested(other, key))) continue;
    kept.push(path);
    keys.push(key);
  }
  return kept;
}
