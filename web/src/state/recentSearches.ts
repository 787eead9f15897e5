// The recent searches the page keeps in its local storage, newest first.
import { recentSearchLimit } from './constants';

export const recentSearchesStorageKey = 'zendrithai.recentSearches';

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  clear(): void;
}

export function browserStorage(): KeyValueStorage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function cleanRecentSearches(values: readonly unknown[]): string[] {
  return values
    .filter((value): value is string => typeof value === 'string')
    .map((value) => value.trim())
    .filter((value) => value !== '')
    .slice(0, recentSearchLimit);
}

export function loadRecentSearches(storage: KeyValueStorage | null): string[] {
  if (!storage) return [];
  try {
    const raw = storage.getItem(recentSearchesStorageKey);
    if (raw === null) return [];
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? cleanRecentSearches(parsed) : [];
  } catch {
    return [];
  }
}

export function saveRecentSearches(storage: KeyValueStorage | null, list: readonly string[]): void {
  if (!storage) return;
  try {
    storage.setItem(recentSearchesStorageKey, JSON.stringify(list));
  } catch {
    // The list still holds for this page; it is only not kept.
  }
}

// The query first, then the older entries that differ from it regardless of
// letter case (by the user's locale rules), at most six.
export function rememberSearch(list: string[], query: string): string[] {
  const text = query.trim();
  if (text === '') return list;
  const folded = text.toLocaleLowerCase();
  return [text, ...list.filter((entry) => entry.toLocaleLowerCase() !== folded)].slice(0, recentSearchLimit);
}

// The text a recent search shows: its query, or for an image search the last
// segment of the reference image's path.
export function lastPathSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== '');
  return parts.length > 0 ? parts[parts.length - 1] : '';
}
