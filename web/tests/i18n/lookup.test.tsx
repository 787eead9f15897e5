import { render, screen } from '@testing-library/react';
import { useTranslation } from 'react-i18next';
import { I18nextProvider } from 'react-i18next';
import { beforeEach, describe, expect, test } from 'vitest';
import { countText, createI18n } from '../../src/i18n';

const i18n = createI18n('en-US');

beforeEach(async () => {
  await i18n.changeLanguage('en-US');
});

describe('lookup', () => {
  test.each([
    ['en-US', 1, '1 file'],
    ['en-US', 0, '0 files'],
    ['en-US', 2, '2 files'],
    ['zh-CN', 1, '1 个文件'],
    ['zh-CN', 2, '2 个文件'],
  ])('units.files in %s with count %i', async (lng, count, expected) => {
    await i18n.changeLanguage(lng);
    expect(i18n.t('units.files', { count })).toBe(expected);
  });

  test('plural variants follow the language rule, not the text', async () => {
    expect(i18n.t('onboarding:confirm.folderCount', { count: 1 })).toBe('1 folder selected');
    expect(i18n.t('onboarding:confirm.folderCount', { count: 3 })).toBe('3 folders selected');
    // A count given as text only fills the placeholder: there is no plain key to find.
    expect(i18n.t('units.files', { count: '1' })).toBe('units.files');
    expect(i18n.t('home:recent.assetCount_one', { count: '1,024' })).toBe('1,024 asset');
  });

  test('a number given as a placeholder value is inserted unchanged, in either language', async () => {
    expect(i18n.t('home:progress.processed', { count: 12345 })).toBe('12345 processed');
    expect(i18n.t('units.files', { count: 12480 })).toBe('12480 files');
    expect(i18n.t('settings:library.errorsSummaryBody', { count: 2, searchable: 1000000 })).toContain('The other 1000000 assets');
    await i18n.changeLanguage('zh-CN');
    expect(i18n.t('units.files', { count: 12480 })).toBe('12480 个文件');
  });

  test.each([
    ['en-US', 1, '1 file'],
    ['en-US', 12480, '12,480 files'],
    ['zh-CN', 1, '1 个文件'],
    ['zh-CN', 12480, '12,480 个文件'],
  ])('countText in %s with %i: the plural form of the number, the count grouped', async (lng, count, expected) => {
    await i18n.changeLanguage(lng);
    expect(countText(i18n.t, 'common:units.files', count, lng)).toBe(expected);
  });

  test('placeholders, namespaces and the default namespace', async () => {
    expect(i18n.t('shell:update.version', { version: '0.2.0' })).toBe('Version 0.2.0');
    expect(i18n.t('appName')).toBe('Quorvel');
    await i18n.changeLanguage('zh-CN');
    expect(i18n.t('shell:update.progress', { percent: 42 })).toBe('已下载 42%');
    expect(i18n.t('models:locale.en-US')).toBe('English');
  });

  test('popular terms come back as the whole list', async () => {
    expect(i18n.t('home:popularTerms', { returnObjects: true })).toHaveLength(8);
    await i18n.changeLanguage('zh-CN');
    expect((i18n.t('home:popularTerms', { returnObjects: true }) as unknown as string[])[0]).toBe('奶油风客厅');
  });

  test('a missing key shows the key; a missing placeholder stays; one given as null is empty', () => {
    expect(i18n.t('home:no.such.key')).toBe('no.such.key');
    expect(i18n.t('shell:update.version')).toBe('Version {{version}}');
    expect(i18n.t('shell:update.version', { version: null })).toBe('Version ');
  });

  test('a key missing in Chinese falls back to English', async () => {
    i18n.addResource('en-US', 'common', 'onlyInEnglish', 'English only');
    await i18n.changeLanguage('zh-CN');
    expect(i18n.t('onlyInEnglish')).toBe('English only');
  });

  test('values are inserted as they are: no escaping, no nested lookups, no second round of placeholders', () => {
    const hostile = ['<img src=x onerror=alert(1)>', '$t(common:appName)', '{{count}}', '$t(home:greeting, {"lng": "zh-CN"})', 'a & b "c"'];
    for (const value of hostile) {
      expect(i18n.t('home:modelStatus.currentFile', { file: value, count: 3 })).toBe(`Current file: ${value}`);
      expect(i18n.t('settings:revealPathError', { error: value })).toBe(`Could not reveal this location: ${value}`);
    }
  });

  test('the document language follows each change', async () => {
    await i18n.changeLanguage('zh-CN');
    expect(document.documentElement.lang).toBe('zh-CN');
    await i18n.changeLanguage('en-US');
    expect(document.documentElement.lang).toBe('en-US');
  });
});

test('a rendered placeholder value is text, never markup', () => {
  function Probe({ name }: { name: string }) {
    const { t } = useTranslation('library');
    return <p data-testid="probe">{t('imageSearchReference', { fileName: name })}</p>;
  }
  const name = '<b id="injected">bold</b>.jpg';
  render(
    <I18nextProvider i18n={i18n}>
      <Probe name={name} />
    </I18nextProvider>,
  );
  const probe = screen.getByTestId('probe');
  expect(probe.textContent).toBe(`Reference image: ${name}`);
  expect(probe.querySelector('#injected')).toBeNull();
});
