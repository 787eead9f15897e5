// Every translation key the page's code names exists in both languages. The
// code is read as text: full keys ('ns:key'), keys built from a template
// (`ns:prefix.${part}suffix`, which must match at least one key, the same ones
// in both languages), keys of the default namespace (t('key')), and the
// namespace-less keys handed around in `key` / `labelKey` fields.
import { describe, expect, test } from 'vitest';
import { sampleDownloadStatus } from '../../src/api/sampleData';
import { namespaces, resources } from '../../src/i18n/resources';
import { downloadFileLine, modelPhases } from '../../src/screens/shared/modelStatus';

type Tree = { [key: string]: string | string[] | Tree };
type Language = keyof typeof resources;

const languages = Object.keys(resources) as Language[];
const defaultNamespace = 'common';
const pluralSuffixes = ['zero', 'one', 'two', 'few', 'many', 'other'];

function flatten(tree: Tree, prefix = ''): string[] {
  return Object.entries(tree).flatMap(([key, value]) => {
    const name = prefix ? `${prefix}.${key}` : key;
    return typeof value === 'string' || Array.isArray(value) ? [name] : flatten(value, name);
  });
}

// Per language, every key as "ns:key", with plural forms also under their base key.
const known = Object.fromEntries(
  languages.map((language) => {
    const keys = new Set<string>();
    for (const ns of namespaces) {
      for (const key of flatten(resources[language][ns] as Tree)) {
        keys.add(`${ns}:${key}`);
        const plural = new RegExp(`_(${pluralSuffixes.join('|')})$`).exec(key);
        if (plural) keys.add(`${ns}:${key.slice(0, plural.index)}`);
      }
    }
    return [language, keys];
  }),
) as Record<Language, Set<string>>;

// The page's code, as text. The shell's bridge command table uses "shell:..."
// names that are commands, not texts.
const sources = Object.entries(
  import.meta.glob<string>(['../../src/**/*.{ts,tsx}', '!../../src/api/shell.ts'], { query: '?raw', import: 'default', eager: true }),
);

const nsPattern = namespaces.join('|');

interface Use {
  file: string;
  key: string;
}

function uses(pattern: RegExp, pick: (match: RegExpMatchArray) => string | null): Use[] {
  return sources.flatMap(([file, text]) =>
    [...text.matchAll(pattern)].flatMap((match) => {
      const key = pick(match);
      return key === null ? [] : [{ file: file.replace('../../src/', ''), key }];
    }),
  );
}

const fullKeys = uses(new RegExp(`['"]((?:${nsPattern}):[A-Za-z0-9_.-]+)['"]`, 'g'), (m) => m[1]);
const defaultKeys = uses(/\bt\(\s*['"]([A-Za-z0-9_.]+)['"]/g, (m) => `${defaultNamespace}:${m[1]}`);
const templates = uses(new RegExp(`\`((?:${nsPattern}):[^\`]*\\$\\{[^\`]*)\``, 'g'), (m) => m[1]);
const handedKeys = uses(/\b(?:key|[a-z]+Key)\s*:\s*['"]([A-Za-z0-9_]+\.[A-Za-z0-9_.]+)['"]/g, (m) => m[1]);

function templatePattern(template: string): RegExp | null {
  const parts = template.split(/\$\{[^}]*\}/);
  // A key wholly given by the code ("ns:${line.key}") is checked where it is written.
  if (parts.length === 2 && /^[a-z]+:$/.test(parts[0]) && parts[1] === '') return null;
  const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return new RegExp(`^${parts.map(escape).join('[A-Za-z0-9_-]+')}$`);
}

describe('translation keys named in the code', () => {
  test('the scan finds the code and its keys', () => {
    expect(sources.length).toBeGreaterThan(40);
    expect(fullKeys.length).toBeGreaterThan(200);
    expect(templates.length).toBeGreaterThan(10);
    expect(handedKeys.length).toBeGreaterThan(5);
    expect(fullKeys.some((use) => use.file === 'screens/home/HomeScreen.tsx')).toBe(true);
  });

  test('every full key, and every default-namespace key, exists in both languages', () => {
    const missing = [...fullKeys, ...defaultKeys].flatMap((use) =>
      languages.filter((language) => !known[language].has(use.key)).map((language) => `${use.file}: ${use.key} (${language})`),
    );
    expect(missing).toEqual([]);
  });

  test('every key built from a template matches keys, the same ones in both languages', () => {
    const problems: string[] = [];
    for (const use of templates) {
      const pattern = templatePattern(use.key);
      if (pattern === null) continue;
      const matches = languages.map((language) => [...known[language]].filter((key) => pattern.test(key)).sort());
      if (matches[0].length === 0) problems.push(`${use.file}: \`${use.key}\` matches no key`);
      for (let i = 1; i < languages.length; i++) {
        if (matches[i].join() !== matches[0].join()) problems.push(`${use.file}: \`${use.key}\` differs in ${languages[i]}`);
      }
    }
    expect(problems).toEqual([]);
  });

  test('every key handed to a component exists in some namespace, the same ones in both languages', () => {
    const problems: string[] = [];
    for (const use of handedKeys) {
      const where = languages.map((language) => namespaces.filter((ns) => known[language].has(`${ns}:${use.key}`)).join());
      if (where[0] === '') problems.push(`${use.file}: ${use.key} is in no namespace`);
      else if (where.some((w) => w !== where[0])) problems.push(`${use.file}: ${use.key} is in ${where.join(' / ')}`);
    }
    expect(problems).toEqual([]);
  });

  // countText asks for the "_one" or "_other" form itself: a key without them
  // would show as its name.
  test('every key given to countText has both plural forms in both languages', () => {
    const given = uses(new RegExp(`countText\\(\\s*\\w+,\\s*(['"\`])((?:${nsPattern}):[^'"\`]+)\\1`, 'g'), (m) => m[2]);
    expect(given.length).toBeGreaterThan(10);
    const problems: string[] = [];
    for (const use of given) {
      // A plain key reads as a template without blanks.
      const pattern = templatePattern(use.key);
      if (pattern === null) continue;
      for (const language of languages) {
        const bases = [...known[language]].filter((key) => pattern.test(key));
        if (bases.length === 0) problems.push(`${use.file}: ${use.key} matches no key (${language})`);
        for (const base of bases) {
          if (!known[language].has(`${base}_one`) || !known[language].has(`${base}_other`)) problems.push(`${use.file}: ${base} has no plural forms (${language})`);
        }
      }
    }
    expect(problems).toEqual([]);
  });

  // The phase-built keys of both screens, for every phase, not only one.
  test('each model phase has its label, body and download line on the home and settings screens', () => {
    const download = { ...sampleDownloadStatus(), status: 'downloading', currentFile: 'model.onnx' };
    const missing: string[] = [];
    for (const ns of ['home', 'settings']) {
      for (const phase of modelPhases) {
        const keys = [`${ns}:modelStatus.${phase}Label`, `${ns}:modelStatus.${phase}Body`];
        for (const file of [null, download]) keys.push(`${ns}:${downloadFileLine(phase, file).key}`);
        for (const key of keys) for (const language of languages) if (!known[language].has(key)) missing.push(`${key} (${language})`);
      }
    }
    expect(missing).toEqual([]);
  });
});
