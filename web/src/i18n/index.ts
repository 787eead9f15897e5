// The translation set-up runs when this module loads, before the first screen
// is drawn: every text of the page comes from here.
import i18next, { type i18n as I18n } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { readStoredLocale, resolveLocale, supportedLocales, writeStoredLocale, type Locale } from './locale';
import { namespaces, resources } from './resources';

export { resolveLocale, supportedLocales, localeStorageKey, type Locale } from './locale';
export { namespaces, type Namespace } from './resources';

function applyDocumentLanguage(language: string): void {
  if (typeof document !== 'undefined') document.documentElement.lang = resolveLocale(language);
}

export function createI18n(startLocale: Locale): I18n {
  const instance = i18next.createInstance();
  instance.on('languageChanged', applyDocumentLanguage);
  void instance.use(initReactI18next).init({
    resources,
    lng: startLocale,
    fallbackLng: 'en-US',
    supportedLngs: [...supportedLocales],
    load: 'currentOnly',
    ns: [...namespaces],
    defaultNS: 'common',
    returnNull: false,
    returnObjects: false,
    initAsync: false,
    interpolation: {
      // React escapes what it renders; values never become markup.
      escapeValue: false,
      // Values are inserted as they are: a file name holding "{{x}}" or
      // "$t(...)" is not expanded further, and a number is written as given
      // (a screen that wants digit grouping formats it before passing it,
      // see countText). With it, a placeholder whose name is not given stays
      // as written; one given without a value becomes empty.
      skipOnVariables: true,
    },
  });
  applyDocumentLanguage(startLocale);
  return instance;
}

export const i18n = createI18n(resolveLocale(readStoredLocale()));

export async function setLocale(locale: Locale): Promise<void> {
  writeStoredLocale(locale);
  await i18n.changeLanguage(locale);
}

// A text with a plural form whose count is shown with the digit grouping of
// the language: the form is chosen by the number, the placeholder gets the
// grouped text (a count given as text only fills the placeholder). A text
// whose number has another placeholder name gets it, grouped, among `values`.
export function countText(t: Lookup, key: string, count: number, language: string, values: Record<string, string | number> = {}): string {
  const form = new Intl.PluralRules(language).select(count) === 'one' ? 'one' : 'other';
  return t(`${key}_${form}`, { ...values, count: new Intl.NumberFormat(language).format(count) });
}

// A translate function as the screens that wrap i18next's hand it around.
export type Lookup = (key: string, options?: Record<string, unknown>) => string;
