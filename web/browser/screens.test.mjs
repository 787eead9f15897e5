// Browser tests of the screens against the built page. Run by `npm run test:browser`.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { calls, openPage, shot, startBrowser, stopBrowser } from './harness.mjs';

const sizes = [
  [1440, 900],
  [1040, 720],
];

const libraryFolders = [
  { id: 'projects', name: 'Projects', path: '/home/designer/Projects', sizeLabel: '42,182 files', selected: true, status: 'ready', discovered: 120, indexed: 100 },
  { id: 'materials', name: 'Materials', path: '/home/designer/Materials', sizeLabel: 'Scanning', selected: true, status: 'queued', discovered: 120, indexed: 100 },
  { id: 'archive', name: 'Archive', path: '/media/usb/Archive', sizeLabel: '10,000+ files', selected: true, status: 'missing', discovered: 10, indexed: 10 },
];

const errorItems = [
  { id: 'thumbnail:a1', libraryId: 'projects', assetId: 'asset-1', path: '/home/designer/Projects/very/long/folder/structure/with/many/levels/broken_render_final_v3.jpg', stage: 'thumbnail', errorKind: 'thumbnail_error', message: 'failed to decode image', status: 'open', attempts: 1, updatedAt: '' },
  { id: 'job:a2', libraryId: 'projects', assetId: 'asset-2', path: null, stage: 'embedding', errorKind: 'custom_failure_kind', message: 'Embedding timed out after 30 s', status: 'open', attempts: 3, updatedAt: '' },
];

before(async () => {
  await startBrowser();
});
after(async () => {
  await stopBrowser();
});

async function withPage(options, body) {
  const opened = await openPage(options);
  try {
    await body(opened.page);
    assert.deepEqual(opened.errors, []);
  } finally {
    await opened.close();
  }
}

describe('screens in sample mode', () => {
  for (const [width, height] of sizes) {
    test(`home, library, drawer and settings at ${width}x${height}`, async () => {
      await withPage({ width, height }, async (page) => {
        await page.getByRole('heading', { name: 'Good afternoon, welcome back.' }).waitFor();
        await page.waitForTimeout(700); // counters settle for the picture
        await shot(page, 'home-dashboard');

        await page.getByRole('searchbox').fill('wood');
        await page.keyboard.press('Enter');
        await page.locator('.library-results .asset-card').first().waitFor();
        await shot(page, 'library-search');

        await page.locator('.asset-card').first().click();
        await page.locator('.library-layout.inspector-open .asset-drawer').waitFor();
        await page.waitForTimeout(300);
        await shot(page, 'library-drawer');
        await page.getByRole('button', { name: 'Copy path' }).click();
        await page.getByRole('button', { name: 'Copied' }).waitFor();
        await page.keyboard.press('Escape');
        await page.locator('.asset-drawer').waitFor({ state: 'detached' });

        await page.getByRole('button', { name: 'Settings' }).click();
        await page.locator('.settings-layout').waitFor();
        await shot(page, 'settings');
        await page.locator('.settings-advanced-settings-panel > summary').click();
        await page.locator('.settings-advanced-settings-panel').evaluate((el) => el.scrollIntoView());
        await shot(page, 'settings-advanced');
      });
    });
  }
});
