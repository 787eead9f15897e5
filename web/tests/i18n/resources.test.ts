import { describe, expect, test } from 'vitest';
import { namespaces, resources } from '../../src/i18n/resources';

type Tree = { [key: string]: string | string[] | Tree };

function flatten(tree: Tree, prefix = ''): Map<string, string | string[]> {
  const out = new Map<string, string | string[]>();
  for (const [key, value] of Object.entries(tree)) {
    const name = prefix ? `${prefix}.${key}` : key;
    if (typeof value === 'string' || Array.isArray(value)) out.set(name, value);
    else for (const [k, v] of flatten(value, name)) out.set(k, v);
  }
  return out;
}

const placeholders = (value: string | string[]) =>
  [...(Array.isArray(value) ? value.join(' ') : value).matchAll(/\{\{\s*([^}]*?)\s*\}\}/g)].map((m) => m[1]).sort();

const allowedPlaceholders = new Set(['count', 'percent', 'searchable', 'file', 'pending', 'profile', 'error', 'reason', 'version', 'path', 'total', 'fileName', 'phase', 'shown', 'name', 'provider']);

const flat = {
  en: Object.fromEntries(namespaces.map((ns) => [ns, flatten(resources['en-US'][ns] as Tree)])),
  zh: Object.fromEntries(namespaces.map((ns) => [ns, flatten(resources['zh-CN'][ns] as Tree)])),
};

describe('translation resources', () => {
  test('both languages have the nine namespaces with the same keys, 553 in all', () => {
    expect(Object.keys(resources)).toEqual(['en-US', 'zh-CN']);
    expect(Object.keys(resources['en-US'])).toEqual([...namespaces]);
    expect(Object.keys(resources['zh-CN'])).toEqual([...namespaces]);
    const counts = namespaces.map((ns) => [ns, flat.en[ns].size]);
    expect(counts).toEqual([
      ['common', 46], ['shell', 35], ['home', 130], ['library', 39], ['collections', 9],
      ['indexing', 63], ['settings', 182], ['onboarding', 23], ['models', 26],
    ]);
    for (const ns of namespaces) expect([...flat.zh[ns].keys()]).toEqual([...flat.en[ns].keys()]);
  });

  test('every text is a non-empty string and each key uses the same known placeholders in both languages', () => {
    const mismatches: string[] = [];
    for (const ns of namespaces) {
      for (const [key, en] of flat.en[ns]) {
        const zh = flat.zh[ns].get(key)!;
        for (const value of [en, zh]) {
          if (!Array.isArray(value) && value.trim() === '') mismatches.push(`${ns}:${key} empty`);
          for (const name of placeholders(value)) if (!allowedPlaceholders.has(name)) mismatches.push(`${ns}:${key} uses {{${name}}}`);
        }
        if (placeholders(en).join() !== placeholders(zh).join()) mismatches.push(`${ns}:${key} placeholders differ`);
      }
    }
    expect(mismatches).toEqual([]);
  });

  test('plural keys come in _one/_other pairs, one for each shown count text, and Chinese pairs read the same', () => {
    const pluralBases = new Set<string>();
    for (const ns of namespaces) {
      for (const key of flat.en[ns].keys()) {
        const m = /^(.*)_(one|other|zero|two|few|many)$/.exec(key);
        if (!m) continue;
        pluralBases.add(`${ns}:${m[1]}`);
        expect(flat.en[ns].has(`${m[1]}_one`) && flat.en[ns].has(`${m[1]}_other`)).toBe(true);
        expect(flat.en[ns].has(m[1])).toBe(false);
        expect(flat.zh[ns].get(`${m[1]}_one`)).toBe(flat.zh[ns].get(`${m[1]}_other`));
        // Both forms name the same values; each names its number, but for a
        // unit, which stands beside a number shown on its own.
        expect(placeholders(flat.en[ns].get(`${m[1]}_one`)!)).toEqual(placeholders(flat.en[ns].get(`${m[1]}_other`)!));
        if (!m[1].endsWith('.unit')) expect(placeholders(flat.en[ns].get(key)!).filter((name) => ['count', 'pending', 'searchable'].includes(name))).toHaveLength(1);
      }
    }
    expect([...pluralBases].sort()).toEqual([
      'collections:assets', 'common:units.assets', 'common:units.files',
      'home:issues.entryAria', 'home:modelStatus.filesMissing', 'home:modelStatus.missingBody', 'home:progress.pendingBody', 'home:recent.assetCount',
      'home:stats.folders.unit', 'home:stats.indexing.unit', 'home:stats.issues.unit', 'home:stats.searchable.unit', 'home:stats.today.unit',
      'onboarding:confirm.folderCount',
      'settings:library.confirmRemoveFailedAssets', 'settings:library.errorsScrollable', 'settings:library.errorsSummaryBody', 'settings:library.errorsSummaryTitle',
      'settings:library.retryFeedbackBody', 'settings:library.retryFeedbackDetail', 'settings:library.retryFeedbackTitle',
      'settings:modelStatus.filesMissing', 'settings:modelStatus.missingBody',
    ]);
  });

  test('the popular terms are the only list: 8 entries in either language', () => {
    for (const lang of ['en', 'zh'] as const) {
      const lists = namespaces.flatMap((ns) => [...flat[lang][ns]].filter(([, v]) => Array.isArray(v)).map(([k]) => `${ns}:${k}`));
      expect(lists).toEqual(['home:popularTerms']);
      const terms = flat[lang].home.get('popularTerms') as string[];
      expect(terms).toHaveLength(8);
      expect(new Set(terms).size).toBe(8);
    }
    expect(flat.zh.home.get('popularTerms')).toEqual(['奶油风客厅', '木饰面', '拱形门', '微水泥', '黑白极简', '中古家具', '绿植', '长虹玻璃']);
  });

  test('the Chinese texts name the library with one word, 素材库', () => {
    const otherWord = namespaces.flatMap((ns) => [...flat.zh[ns]].filter(([, v]) => JSON.stringify(v).includes('资料库')).map(([k]) => `${ns}:${k}`));
    expect(otherWord).toEqual([]);
    expect(flat.zh.settings.get('factoryReset.action')).toBe('重置素材库数据');
  });

  test('Chinese texts are written in Chinese, apart from names that stay as they are', () => {
    const sameInBoth = new Set(['common:appName', 'models:locale.en-US', 'models:locale.zh-CN', 'home:startup.errorBody', 'indexing:folders.progress']);
    const untranslated: string[] = [];
    for (const ns of namespaces) {
      for (const [key, en] of flat.en[ns]) {
        if (sameInBoth.has(`${ns}:${key}`)) continue;
        const zh = flat.zh[ns].get(key)!;
        if (JSON.stringify(zh) === JSON.stringify(en)) untranslated.push(`${ns}:${key}`);
      }
    }
    expect(untranslated).toEqual([]);
  });
});
