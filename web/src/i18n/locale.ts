export const supportedLocales = ['en-US', 'zh-CN'] as const;
export type Locale = (typeof supportedLocales)[number];

export const localeStorageKey = 'zendrithai.locale';

// Only the page's own stored choice counts; the system language is never asked.
export function resolveLocale(value: string | null | undefined): Locale {
  if (!value) return 'zh-CN';
  const lower = value.toLowerCase();
  if (lower === 'zh' || lower.startsWith('zh-')) return 'zh-CN';
  if (lower === 'en' || lower.startsWith('en-')) return 'en-US';
  return 'zh-CN';
}

export function readStoredLocale(): string | null {
  try {
    return window.localStorage.getItem(localeStorageKey);
  } catch {
    return null;
  }
}

export function writeStoredLocale(locale: string): void {
  try {
    window.localStorage.setItem(localeStorageKey, locale);
  } catch {
    // The change still applies to the open page.
  }
}
