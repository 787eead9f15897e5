import { expect, test } from 'vitest';
import { routePage } from '../src/startup';

test.each([
  // path, search, hash, inside the shell, page, replaced address
  ['/index.html', '?q=1', '#top', true, 'app', '/app?q=1#top'],
  ['/', '', '', true, 'app', '/app'],
  ['/app', '', '', true, 'app', null],
  ['/app/settings', '', '', true, 'app', null],
  ['/application', '', '', true, 'public', null],
  ['/index.html', '', '', false, 'public', null],
  ['/', '', '', false, 'public', null],
  ['/app', '?x', '', false, 'app', null],
])('%s%s%s inside=%s renders %s', (pathname, search, hash, inside, kind, replaced) => {
  const replacements: string[] = [];
  expect(routePage({ pathname, search, hash }, (url) => replacements.push(url), inside)).toBe(kind);
  expect(replacements).toEqual(replaced ? [replaced] : []);
});
