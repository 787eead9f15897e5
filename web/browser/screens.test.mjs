// Browser tests of the screens against the built page. Run by `npm run test:browser`.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { calls, openPage, shot, startBrowser, stopBrowser } from './harness.mjs';

// Two animation frames: what a scroll or a measurement schedules has been drawn.
const frames = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

// On a held clock: moves it `ms` in frame-long steps, each drawn before the next.
async function runFrames(page, ms) {
  for (let done = 0; done < ms; done += 16) await page.clock.runFor(Math.min(16, ms - done));
}

// On a held clock: runs it a frame at a time until `locator` is there (at most
// 2 s of page time), as a chain of frames and timers needs the page to draw between them.
async function runUntilShown(page, locator) {
  for (let done = 0; done < 2000 && (await locator.count()) === 0; done += 16) await page.clock.runFor(16);
  await locator.first().waitFor();
}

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
      // The clock is held: "Copied" below reads so until the clock moves.
      await withPage({ width, height, clock: 'held' }, async (page) => {
        await page.getByRole('heading', { name: 'Good afternoon, welcome back.' }).waitFor();
        await runFrames(page, 600);
        await page.waitForFunction(() => document.querySelector('[data-stat="searchable"] strong')?.textContent === '18,402');
        await shot(page, 'home-dashboard');

        await page.getByRole('searchbox').fill('wood');
        await page.keyboard.press('Enter');
        // The search starts once "Searching..." has been drawn.
        await runUntilShown(page, page.locator('.library-results .asset-card'));
        await shot(page, 'library-search');

        await page.locator('.asset-card').first().click();
        await runUntilShown(page, page.locator('.library-layout.inspector-open .asset-drawer'));
        await page.waitForFunction(() => {
          const drawer = document.querySelector('.asset-drawer');
          return drawer && getComputedStyle(drawer).opacity === '1' && getComputedStyle(drawer).transform === 'none';
        });
        await shot(page, 'library-drawer');
        await page.getByRole('button', { name: 'Copy path' }).click();
        await page.getByRole('button', { name: 'Copied' }).waitFor();
        await page.keyboard.press('Escape');
        await page.clock.runFor(220);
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

describe('onboarding wizard', () => {
  test('a first start leads through folders, order and the start of indexing, in Chinese', async () => {
    await withPage({ locale: 'zh-CN', bridge: { folders: [], dialogAnswer: ['/home/designer/Projects'] } }, async (page) => {
      const dialog = page.locator('[data-component="onboarding-modal"]');
      await dialog.waitFor();
      assert.equal(await dialog.getAttribute('aria-modal'), 'true');
      await page.locator('.setup-empty-state').waitFor();
      const primary = dialog.locator('.sheet-foot .button.primary');
      assert.equal(await primary.textContent(), '添加文件夹');
      assert.equal(await dialog.locator('.sheet-foot .button:not(.primary)').isDisabled(), true);
      await shot(page, 'wizard-empty-zh');

      await primary.click();
      await dialog.locator('.check-row').waitFor();
      assert.equal(await dialog.locator('.check-row .row-title').textContent(), 'Projects');
      assert.match(await dialog.locator('.check-row .row-size').textContent(), /12,480/);
      await shot(page, 'wizard-folders-zh');
      await primary.click();
      await dialog.locator('.chip[data-value="Materials first"]').click();
      assert.equal(await dialog.locator('.chip.active').getAttribute('data-value'), 'Materials first');
      await shot(page, 'wizard-priority-zh');
      await primary.click();
      assert.equal(await dialog.locator('.step-marker.active').textContent(), '3');
      const detail = await dialog.locator('.list .row').first().locator('.row-sub').textContent();
      assert.match(detail, /1/);
      await shot(page, 'wizard-confirm-zh');
      await primary.click();
      await dialog.waitFor({ state: 'detached' });
      const sent = await calls(page, 'library_choose_folders');
      assert.ok(sent.length >= 2);
      for (const args of sent.slice(1)) assert.equal(args.options.priorityStrategy, 'Materials first');
      assert.ok((await calls(page, 'indexing_start')).length >= 1);
    });
  });

  test('English plural forms and the back button', async () => {
    await withPage({ bridge: { folders: [], dialogAnswer: ['/home/designer/Projects'] } }, async (page) => {
      const dialog = page.locator('[data-component="onboarding-modal"]');
      await dialog.waitFor();
      assert.equal(await dialog.locator('.sheet-foot .button.primary').textContent(), 'Add folder');
      await dialog.locator('.setup-empty-state').click();
      await dialog.getByText('12,480 files').waitFor();
      await dialog.getByRole('button', { name: 'Continue' }).click();
      await dialog.getByRole('button', { name: 'Continue' }).click();
      await dialog.getByText('1 folder selected').waitFor();
      await dialog.getByRole('button', { name: 'Back' }).click();
      assert.equal(await dialog.locator('.step-marker.active').textContent(), '2');
      await dialog.getByRole('button', { name: 'Close setup' }).click();
      await dialog.waitFor({ state: 'detached' });
    });
  });
});

describe('library grid', () => {
  test('100,000 assets scroll with fewer than 200 cards drawn, by wheel and by keys', async () => {
    await withPage({ bridge: { folders: libraryFolders, assetTotal: 100_000, onePage: true, thumbnails: true } }, async (page) => {
      await page.getByRole('button', { name: 'Library' }).click();
      const results = page.locator('.library-results');
      await results.locator('.asset-card').first().waitFor();
      const grid = page.locator('.asset-virtual-grid');
      const rows = Number(await grid.getAttribute('data-rows'));
      const columns = Number(await grid.getAttribute('data-columns'));
      assert.equal(rows, Math.ceil(100_000 / columns));
      // Thumbnails go through the shell's image scheme; this browser cannot load them, so the swatch shows.
      const firstThumb = await results.locator('.asset-card').first().locator('.thumb').first();
      const tag = await firstThumb.evaluate((el) => el.tagName);
      if (tag === 'IMG') assert.match(await firstThumb.getAttribute('src'), /^quorvel-image:\/\/localhost\/home\/designer\//);
      await results.locator('.asset-card span.thumb').first().waitFor();

      const counts = [];
      await results.hover();
      for (let i = 0; i < 30; i += 1) {
        await page.mouse.wheel(0, 4000);
        await frames(page);
        counts.push(await results.locator('.asset-card').count());
      }
      const maxTop = await results.evaluate((el) => el.scrollHeight - el.clientHeight);
      for (const fraction of [0.25, 0.5, 1]) {
        await results.evaluate((el, f) => {
          el.scrollTop = (el.scrollHeight - el.clientHeight) * f;
        }, fraction);
        await frames(page);
        counts.push(await results.locator('.asset-card').count());
      }
      await page.locator('.asset-card[data-asset-id="asset-99999"]').waitFor();
      assert.ok(Math.max(...counts) < 200, `drawn cards: ${Math.max(...counts)}`);
      assert.ok(Math.min(...counts) > 0);
      await shot(page, 'library-100k-end');

      await results.focus();
      await page.keyboard.press('Home');
      assert.equal(await results.evaluate((el) => el.scrollTop), 0);
      await page.locator('.asset-card[data-asset-id="asset-0"]').waitFor();
      await page.keyboard.press('ArrowDown');
      assert.equal(await results.evaluate((el) => el.scrollTop), 56);
      await page.keyboard.press('ArrowUp');
      assert.equal(await results.evaluate((el) => el.scrollTop), 0);
      await page.keyboard.press('ArrowUp');
      assert.equal(await results.evaluate((el) => el.scrollTop), 0);
      const visible = await results.evaluate((el) => el.clientHeight);
      await page.keyboard.press('PageDown');
      assert.ok(Math.abs((await results.evaluate((el) => el.scrollTop)) - visible * 0.85) <= 1);
      await page.keyboard.press('End');
      assert.ok(Math.abs((await results.evaluate((el) => el.scrollTop)) - maxTop) <= 1);
      await page.locator('.asset-card[data-asset-id="asset-99999"]').waitFor();
      assert.ok((await results.locator('.asset-card').count()) < 200);
    });
  });

  test('pages load as the list nears its end, and a short first page fills itself', async () => {
    await withPage({ bridge: { folders: libraryFolders, assetTotal: 1000 } }, async (page) => {
      await page.getByRole('button', { name: 'Library' }).click();
      const results = page.locator('.library-results');
      await results.locator('.asset-card').first().waitFor();
      const before = (await calls(page, 'library_list_assets')).map((a) => a.offset);
      assert.ok(before.includes(0));
      const rowsBefore = Number(await page.locator('.asset-virtual-grid').getAttribute('data-rows'));
      await results.focus();
      // Each End nears the end again once the previous page has arrived.
      for (const offset of [120, 240]) {
        await page.keyboard.press('End');
        await page.waitForFunction((o) => (window.__calls ?? []).some((c) => c.cmd === 'library_list_assets' && c.args.offset === o), offset);
        await page.waitForFunction((o) => document.querySelectorAll('.asset-virtual-grid').length > 0 && Number(document.querySelector('.asset-virtual-grid').dataset.rows) * Number(document.querySelector('.asset-virtual-grid').dataset.columns) >= o + 1, offset);
      }
      const offsets = (await calls(page, 'library_list_assets')).map((a) => a.offset);
      assert.ok(offsets.includes(120) && offsets.includes(240), `offsets ${offsets}`);
      assert.ok(Number(await page.locator('.asset-virtual-grid').getAttribute('data-rows')) > rowsBefore);
    });
    await withPage({ width: 3000, height: 2400, bridge: { folders: libraryFolders, assetTotal: 130 } }, async (page) => {
      await page.getByRole('button', { name: 'Library' }).click();
      await page.locator('.asset-card[data-asset-id="asset-129"]').waitFor({ state: 'attached' });
      const offsets = (await calls(page, 'library_list_assets')).map((a) => a.offset);
      assert.deepEqual([...new Set(offsets)], [0, 120]);
    });
  });

  test('cards open the drawer by keys; reveal failures and copying show in place', async () => {
    const bridge = { folders: libraryFolders, assetTotal: 40, scores: true, failures: { asset_reveal_in_folder: 'file does not exist' } };
    await withPage({ bridge, clock: 'held' }, async (page) => {
      await page.getByRole('button', { name: 'Library' }).click();
      const card = page.locator('.asset-card[data-asset-id="asset-3"]');
      await card.focus();
      await page.keyboard.press('Enter');
      // The drawer opens two frames later.
      await runUntilShown(page, page.locator('.inspector-open .asset-drawer'));
      assert.equal(await page.locator('.asset-drawer h2').textContent(), await card.locator('.asset-name').textContent());
      assert.ok((await card.getAttribute('class')).includes('selected'));
      await page.getByRole('button', { name: 'Reveal in folder' }).click();
      await page.getByText('Could not open this file. Check that it still exists.').waitFor();
      await page.getByRole('button', { name: 'Copy path' }).click();
      // "Copied" stays 1.4 s.
      await page.getByRole('button', { name: 'Copied' }).waitFor();
      await page.clock.runFor(1399);
      assert.equal(await page.locator('.drawer-copy').textContent(), 'Copied');
      await page.clock.runFor(1);
      await page.getByRole('button', { name: 'Copy path' }).waitFor();
      assert.deepEqual(await calls(page, 'asset_copy_path'), [{ assetId: 'asset-3' }]);
      // Space selects another card; the drawer stays open and swaps its content.
      await page.locator('.asset-card[data-asset-id="asset-4"]').focus();
      await page.keyboard.press(' ');
      await page.locator('.asset-drawer h2', { hasText: 'asset_000004' }).waitFor();
      await page.locator('.library-results').focus();
      await page.locator('.searchbar input').focus();
      await page.keyboard.press('Escape');
      // The drawer leaves once the cards have moved back (220 ms).
      await page.clock.runFor(220);
      await page.locator('.asset-drawer').waitFor({ state: 'detached' });
      assert.equal(await page.locator('.library-layout.inspector-mounted').count(), 0);
    });
  });

  test('typing searches once the text rests; an empty library invites adding folders', async () => {
    await withPage({ clock: 'held', bridge: { folders: libraryFolders, assetTotal: 40 } }, async (page) => {
      await page.getByRole('button', { name: 'Library' }).click();
      await page.locator('.asset-card').first().waitFor();
      // The text rests 200 ms after "oak ch", then 240 ms after the whole text (the page waits 240 ms).
      const input = page.locator('.searchbar input');
      await input.pressSequentially('oak ch');
      await page.clock.runFor(200);
      await input.pressSequentially('air');
      await page.clock.runFor(239);
      assert.deepEqual(await calls(page, 'search_text'), []);
      await page.clock.runFor(1);
      await page.waitForFunction(() => (window.__calls ?? []).some((c) => c.cmd === 'search_text'));
      await page.locator('.asset-card').first().waitFor();
      const queries = (await calls(page, 'search_text')).map((a) => a.query);
      assert.deepEqual([...new Set(queries)], ['oak chair']);

      // Dropping on the search bar: a PDF highlights but starts nothing; an image starts an image search.
      const send = (type, uri) =>
        page.locator('.searchbar').evaluate(
          (bar, [kind, address]) => {
            const data = new DataTransfer();
            data.setData('text/uri-list', address);
            bar.dispatchEvent(new DragEvent(kind, { dataTransfer: data, bubbles: true, cancelable: true }));
          },
          [type, uri],
        );
      const drop = async (uri) => {
        await send('dragover', uri);
        await page.locator('.searchbar.drop-active .search-drop-hint').waitFor();
        await send('drop', uri);
        await page.locator('.searchbar.drop-active').waitFor({ state: 'detached' });
        return true;
      };
      assert.equal(await drop('file:///home/designer/brief.pdf'), true);
      assert.deepEqual(await calls(page, 'search_image'), []);
      assert.equal(await drop('file:///home/designer/ref%20room.jpg'), true);
      await page.locator('.image-search-chip', { hasText: 'ref room.jpg' }).waitFor();
      assert.deepEqual((await calls(page, 'search_image')).map((a) => a.imagePath), ['/home/designer/ref room.jpg']);
    });
    await withPage({ bridge: { folders: libraryFolders, assetTotal: 0 } }, async (page) => {
      await page.getByRole('button', { name: 'Library' }).click();
      await page.getByRole('heading', { name: 'Add folders to build your library' }).waitFor();
      assert.equal(await page.locator('.searchbar').getAttribute('class'), 'searchbar disabled');
      await shot(page, 'library-empty');
    });
  });
});

// Why an element cannot be seen whole or used where it is: outside the window,
// cut by a scrolling or clipping ancestor, or covered at its centre. Null when fine.
function clippedReason(el) {
  const box = el.getBoundingClientRect();
  if (box.width < 1 || box.height < 1) return `collapsed to ${box.width}x${box.height}`;
  const inside = (outer) => box.left >= outer.left - 0.5 && box.right <= outer.right + 0.5 && box.top >= outer.top - 0.5 && box.bottom <= outer.bottom + 0.5;
  if (!inside({ left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight })) return `outside the window at ${JSON.stringify(box)}`;
  for (let up = el.parentElement; up; up = up.parentElement) {
    const style = getComputedStyle(up);
    if (style.display === 'contents' || (style.overflowX === 'visible' && style.overflowY === 'visible')) continue;
    // A box that hides its overflow can still be scrolled by a script (as
    // scrollIntoView does), never by the user.
    const userScrolls = (overflow) => overflow === 'auto' || overflow === 'scroll';
    if ((up.scrollTop !== 0 && !userScrolls(style.overflowY)) || (up.scrollLeft !== 0 && !userScrolls(style.overflowX))) {
      return `hidden in ${up.className || up.tagName}, reachable only by a script`;
    }
    const clip = up.getBoundingClientRect();
    const inner = { left: clip.left + up.clientLeft, top: clip.top + up.clientTop, right: clip.left + up.clientLeft + up.clientWidth, bottom: clip.top + up.clientTop + up.clientHeight };
    if (!inside(inner)) return `cut by ${up.className || up.tagName} at ${JSON.stringify(inner)}, box ${JSON.stringify(box)}`;
  }
  const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
  if (!hit || !(hit === el || el.contains(hit))) return `covered by ${hit?.className || hit?.tagName}`;
  return null;
}

describe('asset drawer at the window sizes', () => {
  const cases = [
    [1040, 720, 'en-US'],
    [1040, 720, 'zh-CN'],
    [1440, 900, 'en-US'],
    [1440, 900, 'zh-CN'],
  ];
  for (const [width, height, locale] of cases) {
    test(`every part of the drawer can be seen and used at ${width}x${height} in ${locale}, and the search bar stays in view`, async () => {
      const bridge = {
        folders: libraryFolders, assetTotal: 40, scores: true, extraTags: ['boucle', 'cream', 'living room', 'matte finish', 'oak veneer', 'arched', 'brass', 'linen', 'terrazzo', 'north light', 'mid-century', 'sage'],
        failures: { asset_reveal_in_folder: 'no application is registered to open folders' },
      };
      // The clock is held: "Copied" below reads so until the clock moves.
      await withPage({ width, height, locale, bridge, clock: 'held' }, async (page) => {
        await page.locator('nav button').nth(1).click();
        await page.locator('.asset-card[data-asset-id="asset-5"]').click();
        await runUntilShown(page, page.locator('.inspector-open .asset-drawer'));
        // The plain listing's row names its model profile too.
        const model = page.locator('.asset-drawer .info-row', { has: page.locator('dt', { hasText: locale === 'en-US' ? 'Model' : '模型' }) });
        assert.equal(await model.locator('dd').textContent(), 'siglip2_base');
        // The failed reveal puts the error line in the drawer as well.
        await page.locator('.drawer-reveal').click();
        const cause = locale === 'en-US' ? 'Could not reveal this location: no application is registered to open folders' : '无法显示此位置：no application is registered to open folders';
        await page.locator('.asset-drawer .action-error', { hasText: cause }).waitFor();
        // Settled: the drawer is in place and the content no longer scrolls towards it.
        await page.waitForFunction(() => {
          const drawer = document.querySelector('.asset-drawer');
          const content = document.querySelector('.content');
          const settled = drawer && getComputedStyle(drawer).opacity === '1' && getComputedStyle(drawer).transform === 'none' && content.dataset.lastTop === String(content.scrollTop);
          content.dataset.lastTop = String(content.scrollTop);
          return settled;
        }, null, { polling: 100 });
        await shot(page, `drawer-${locale}`);

        // Without any scrolling by the user, the search bar and its image button stay usable.
        for (const selector of ['.searchbar input', '.image-search-button']) {
          assert.equal(await page.locator(selector).evaluate(clippedReason), null, selector);
        }
        const parts = [
          '.asset-drawer-close', '.asset-drawer .preview', '.asset-drawer .tag', '.asset-drawer .info-row dt', '.asset-drawer .info-row dd',
          '.drawer-reveal', '.drawer-copy', '.asset-drawer .action-error',
        ];
        let checked = 0;
        for (const selector of parts) {
          const all = page.locator(selector);
          const count = await all.count();
          assert.ok(count > 0, `${selector} missing`);
          for (let i = 0; i < count; i += 1) {
            await all.nth(i).scrollIntoViewIfNeeded();
            assert.equal(await all.nth(i).evaluate(clippedReason), null, `${selector} #${i}`);
            checked += 1;
          }
        }
        assert.equal(checked, 1 + 1 + 14 + 3 + 3 + 3);
        // The controls still work where they are.
        await page.locator('.drawer-copy').click();
        await page.locator('.asset-drawer .drawer-copy', { hasText: locale === 'en-US' ? 'Copied' : '已复制' }).waitFor();
        await page.locator('.asset-drawer-close').click();
        await page.clock.runFor(220);
        await page.locator('.asset-drawer').waitFor({ state: 'detached' });
      });
    });
  }
});

// Every box that scrolls sideways, the document included: at any window size
// the page fits its width, so none should.
function sidewaysScrollers() {
  return [document.documentElement, ...document.querySelectorAll('body *')]
    .filter((el) => {
      const overflow = getComputedStyle(el).overflowX;
      return (el === document.documentElement || overflow === 'auto' || overflow === 'scroll') && el.scrollWidth > el.clientWidth;
    })
    .map((el) => `${el.className || el.tagName} ${el.scrollWidth} > ${el.clientWidth}`);
}

// Where a box lies outside the window, or null.
function outsideWindow(el) {
  const box = el.getBoundingClientRect();
  const inside = box.left >= -0.5 && box.top >= -0.5 && box.right <= window.innerWidth + 0.5 && box.bottom <= window.innerHeight + 0.5;
  return inside ? null : `${Math.round(box.left)}..${Math.round(box.right)} x ${Math.round(box.top)}..${Math.round(box.bottom)} in ${window.innerWidth}x${window.innerHeight}`;
}

describe('menus and popovers stay inside the window', () => {
  const cases = [
    [1040, 720, 'en-US'],
    [1040, 720, 'zh-CN'],
    // The first width past the narrow-window rules.
    [1041, 720, 'zh-CN'],
    [1440, 900, 'en-US'],
    [1440, 900, 'zh-CN'],
  ];
  for (const [width, height, locale] of cases) {
    test(`at ${width}x${height} in ${locale}`, async () => {
      await withPage({ width, height, locale, bridge: { folders: libraryFolders, assetTotal: 40, summary: { errors: 2 }, errors: errorItems } }, async (page) => {
        await page.locator('nav button').nth(2).click();
        await page.locator('.settings-folder-row').first().waitFor();
        assert.deepEqual(await page.evaluate(sidewaysScrollers), [], 'settings, every menu closed');
        // Each folder row's menu, the missing folder's beside its "Find folder" too.
        const rows = page.locator('.settings-folder-row');
        assert.equal(await rows.count(), libraryFolders.length);
        for (let i = 0; i < libraryFolders.length; i += 1) {
          const menu = rows.nth(i).locator('.settings-folder-menu');
          // The row at the top of the content, so the menu's height fits below; only a vertical scroll.
          await menu.locator('summary').evaluate((el) => el.scrollIntoView({ block: 'start', inline: 'nearest' }));
          await menu.locator('summary').click();
          const list = menu.locator('.settings-folder-menu-list');
          await list.waitFor();
          await shot(page, `folder-menu-${i}-${locale}`);
          assert.deepEqual(await page.evaluate(sidewaysScrollers), [], `menu of row ${i}`);
          assert.equal(await list.evaluate(outsideWindow), null, `menu of row ${i}`);
          const items = list.locator('button');
          assert.equal(await items.count(), 2);
          for (let j = 0; j < 2; j += 1) assert.equal(await items.nth(j).evaluate(clippedReason), null, `item ${j} of the menu of row ${i}`);
          await menu.locator('summary').click();
          await list.waitFor({ state: 'hidden' });
        }

        // The drop hint over the library's search bar.
        await page.locator('nav button').nth(1).click();
        await page.locator('.asset-card').first().waitFor();
        await page.locator('.searchbar').evaluate((bar) => {
          const data = new DataTransfer();
          data.setData('text/uri-list', 'file:///home/designer/ref.jpg');
          bar.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
        });
        const hint = page.locator('.search-drop-hint');
        await hint.waitFor();
        assert.equal(await hint.evaluate(outsideWindow), null, 'drop hint');
        assert.deepEqual(await page.evaluate(sidewaysScrollers), [], 'library with the drop hint');
      });
      // The set-up dialog of a first start.
      await withPage({ width, height, locale, bridge: { folders: [], dialogAnswer: ['/home/designer/Projects'] } }, async (page) => {
        const sheet = page.locator('[data-component="onboarding-modal"] .setup-sheet');
        await sheet.locator('.setup-empty-state').waitFor();
        assert.equal(await sheet.evaluate(outsideWindow), null, 'set-up dialog');
        await sheet.locator('.sheet-foot .button.primary').click();
        await sheet.locator('.check-row').waitFor();
        assert.equal(await sheet.evaluate(outsideWindow), null, 'set-up dialog with a folder');
        assert.deepEqual(await page.evaluate(sidewaysScrollers), [], 'set-up dialog');
      });
    });
  }
});

describe('settings', () => {
  test('folders, failed items, reset with an explicit model choice, and the language switch', async () => {
    const bridge = {
      folders: libraryFolders,
      assetTotal: 40,
      summary: { errors: 2, pending: 0 },
      errors: errorItems,
      selectedProfile: 'nomic_v15',
    };
    await withPage({ bridge }, async (page) => {
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.locator('.settings-layout').waitFor();
      const ready = page.locator('.settings-folder-row[data-folder-id="projects"]');
      assert.equal(await ready.locator('.settings-folder-count').textContent(), '120 / 120');
      assert.equal(await ready.locator('.settings-folder-count').getAttribute('data-percent'), '100');
      const queued = page.locator('.settings-folder-row[data-folder-id="materials"]');
      assert.equal(await queued.locator('.settings-folder-count').textContent(), '100 / 120');
      assert.equal(await queued.locator('.settings-folder-count').getAttribute('data-percent'), '83');
      assert.equal(await page.getByRole('button', { name: 'Find folder' }).count(), 1);
      assert.equal(await page.locator('.settings-folder-row[data-folder-id="archive"]').getByRole('button', { name: 'Find folder' }).count(), 1);
      // The selected profile is not among the offered ones: it comes first in the search mode list.
      assert.deepEqual(await page.locator('.settings-select-row option').allTextContents(), ['Fast Mode', 'Default Quality']);

      await page.getByText('Show issue details').click();
      const rows = page.locator('.settings-error-row');
      assert.equal(await rows.count(), 2);
      assert.equal(await rows.nth(0).locator('strong').textContent(), 'Thumbnail generation failed');
      assert.equal(await rows.nth(0).locator('.settings-error-path > span').first().textContent(), '.../many/levels/broken_render_final_v3.jpg');
      assert.equal(await rows.nth(1).locator('strong').textContent(), 'Embedding timed out after 30 s');
      assert.equal(await rows.nth(1).getByRole('button', { name: 'Open file location' }).count(), 0);
      await shot(page, 'settings-errors');
      await rows.nth(0).getByRole('button', { name: 'Reprocess' }).click();
      await page.waitForFunction(() => (window.__calls ?? []).some((c) => c.cmd === 'errors_retry'));
      assert.deepEqual(await calls(page, 'errors_retry'), [{ ids: ['thumbnail:a1'] }]);

      // Advanced: coreml is never offered; unavailable providers are disabled with a tooltip.
      await page.locator('.settings-advanced-settings-panel > summary').click();
      assert.equal(await page.locator('[data-provider-id="coreml"]').count(), 0);
      assert.equal(await page.locator('[data-provider-id="cuda"]').isDisabled(), true);
      assert.equal(await page.locator('[data-provider-id="cuda"]').getAttribute('title'), 'CUDA unavailable');

      // The reset: first press asks, the models are kept unless chosen.
      const reset = page.locator('.settings-reset-button');
      assert.equal(await reset.textContent(), 'Reset library data');
      await page.getByText('Also delete downloaded AI model files').click();
      assert.equal(await reset.textContent(), 'Reset data and AI models');
      await page.getByText('Also delete downloaded AI model files').click();
      await reset.click();
      assert.equal(await reset.textContent(), 'Confirm reset');
      await reset.scrollIntoViewIfNeeded();
      await shot(page, 'settings-reset-confirm');
      await page.getByRole('button', { name: 'Cancel' }).click();
      assert.equal(await reset.textContent(), 'Reset library data');
      assert.deepEqual(await calls(page, 'app_factory_reset'), []);
      await reset.click();
      await Promise.all([page.waitForEvent('load'), reset.click()]);
    });
  });

  test('reset with models sends that choice; a paused folder blocks the reset', async () => {
    await withPage({ bridge: { folders: libraryFolders, assetTotal: 4, failures: { app_factory_reset: 'a scan is running' } } }, async (page) => {
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByText('Also delete downloaded AI model files').click();
      const reset = page.locator('.settings-reset-button');
      await reset.click();
      await reset.click();
      await page.locator('.settings-action-error', { hasText: 'a scan is running' }).waitFor();
      assert.deepEqual(await calls(page, 'app_factory_reset'), [{ options: { includeModels: true } }]);
      assert.equal(await reset.textContent(), 'Confirm reset');
    });
    const paused = libraryFolders.map((f, i) => (i === 0 ? { ...f, status: 'paused' } : f));
    await withPage({ bridge: { folders: paused, assetTotal: 4 } }, async (page) => {
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByText('Wait for active indexing to stop before resetting.').waitFor();
      assert.equal(await page.locator('.settings-reset-button').isDisabled(), true);
    });
  });

  test('switching the language redraws every text and is remembered', async () => {
    await withPage({ bridge: { folders: libraryFolders, assetTotal: 4 } }, async (page) => {
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.locator('[data-locale="zh-CN"]').click();
      await page.getByRole('heading', { name: '设置', exact: true }).waitFor();
      assert.equal(await page.locator('[data-locale="zh-CN"]').getAttribute('aria-pressed'), 'true');
      await shot(page, 'settings-zh');
      assert.equal(await page.evaluate(() => localStorage.getItem('zendrithai.locale')), 'zh-CN');
      await page.locator('[data-locale="en-US"]').click();
      await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
    });
  });
});

describe('home counters at the minimum window', () => {
  for (const locale of ['en-US', 'zh-CN']) {
    test(`six-digit counters keep their units whole and inside the cards in ${locale}`, async () => {
      const bridge = { folders: libraryFolders, assetTotal: 4, summary: { indexed: 198_765, discovered: 200_000, pending: 1235 } };
      await withPage({ width: 1040, height: 720, locale, bridge, clock: 'held' }, async (page) => {
        // The figures have arrived (the readiness card does not count up); the counters need 520 ms to reach them.
        await page.locator('.home-readiness-meta').filter({ hasText: '198,765' }).waitFor();
        await page.clock.runFor(600);
        await page.waitForFunction(() => document.querySelector('[data-stat="searchable"] strong')?.textContent === '198,765');
        await shot(page, `home-counters-${locale}`);
        const cards = await page.locator('.home-stat-card').evaluateAll((all) =>
          all.map((card) => {
            const box = (el) => el.getBoundingClientRect();
            const unit = card.querySelector('.home-stat-unit');
            const value = card.querySelector('.home-stat-value strong');
            const text = box(card.querySelector('.home-stat-text'));
            const chevron = box(card.querySelector('.home-stat-chevron'));
            const lineHeight = parseFloat(getComputedStyle(unit).lineHeight) || parseFloat(getComputedStyle(unit).fontSize) * 1.6;
            return {
              stat: card.dataset.stat,
              unitLines: Math.round(box(unit).height / lineHeight),
              // Clear of the chevron: a count may use the gap before it.
              inside: [unit, value].every((el) => box(el).left >= text.left - 0.5 && box(el).right <= chevron.left + 0.5),
            };
          }),
        );
        assert.deepEqual(cards, [
          { stat: 'searchable', unitLines: 1, inside: true },
          { stat: 'today', unitLines: 1, inside: true },
          { stat: 'folders', unitLines: 1, inside: true },
        ]);
      });
    });
  }
});

describe('home', () => {
  test('a model download shows its progress; the start-up failure offers a retry', async () => {
    const bridge = {
      folders: libraryFolders, assetTotal: 4, modelReady: false, downloadStatus: 'downloading',
      downloadedBytes: 512 * 1024 * 1024, currentFile: 'image_encoder.onnx', recentAssets: true,
    };
    for (const [width, height] of sizes) {
      await withPage({ width, height, bridge }, async (page) => {
        const card = page.locator('.home-readiness-card');
        await card.waitFor();
        assert.equal(await card.getAttribute('class'), 'home-readiness-card downloading');
        await card.getByText('512 MB', { exact: true }).waitFor();
        assert.equal(await card.locator('[role="progressbar"]').getAttribute('aria-valuenow'), '0');
        await card.getByText('Current file: image_encoder.onnx').waitFor();
        assert.equal(await page.locator('.home-asset-tile').count(), 3);
        await shot(page, 'home-downloading');
      });
    }
    await withPage({ bridge: { folders: [], assetTotal: 0, failures: { app_get_initial_state: 'catalogue is locked' } } }, async (page) => {
      await page.getByText('catalogue is locked').waitFor();
      await shot(page, 'home-startup-error');
      await page.getByRole('button', { name: 'Retry' }).click();
      assert.ok((await calls(page, 'app_get_initial_state')).length >= 2);
    });
  });

  test('first setup invites adding folders; an idle ready library has no readiness card', async () => {
    for (const [width, height] of sizes) {
      await withPage({ width, height, bridge: { folders: [], assetTotal: 0 } }, async (page) => {
        await page.getByRole('heading', { name: 'Add design folders to start local AI search' }).waitFor();
        await page.getByRole('button', { name: 'Close setup' }).click();
        await shot(page, 'home-first-setup');
      });
    }
    await withPage({ bridge: { folders: libraryFolders.slice(0, 1), assetTotal: 4 } }, async (page) => {
      await page.getByRole('heading', { name: 'Good afternoon, welcome back.' }).waitFor();
      await page.waitForFunction(() =>
        ['models_probe_runtime', 'models_get_download_status'].every((name) => (window.__calls ?? []).some((c) => c.cmd === name)),
      );
      await page.locator('.home-readiness-card').waitFor({ state: 'detached' });
      await frames(page);
      assert.equal(await page.locator('.home-readiness-card').count(), 0);
      // An empty submission opens the library without a search.
      await page.getByRole('button', { name: 'Search', exact: true }).click();
      await page.locator('.library-layout').waitFor();
      assert.deepEqual(await calls(page, 'search_text'), []);
    });
  });

  test('the asset check counts each failed asset once, also beyond the 100 listed issues', async () => {
    // 240 failures of 180 assets; the list holds the newest 100 (two failed stages of 50 assets).
    const listed = Array.from({ length: 50 }, (_, i) => [
      { ...errorItems[0], id: `thumbnail:asset-${i}`, assetId: `asset-${i}` },
      { ...errorItems[1], id: `job:asset-${i}`, assetId: `asset-${i}` },
    ]).flat();
    const bridge = {
      folders: libraryFolders.slice(0, 1),
      assetTotal: 4,
      summary: { discovered: 47_000, indexed: 46_760, thumbnails: 46_880, pending: 0, errors: 240, errorAssets: 180 },
      errors: listed,
    };
    await withPage({ bridge, reducedMotion: 'reduce' }, async (page) => {
      await page.getByRole('heading', { name: 'A few assets need attention' }).waitFor();
      await page.waitForFunction(() => (window.__calls ?? []).some((c) => c.cmd === 'errors_list'));
      const entry = page.getByRole('button', { name: 'Open asset check for 180 items' });
      await entry.waitFor();
      assert.equal(await entry.locator('.home-review-badge').textContent(), '180');
      await shot(page, 'home-asset-check');
      await entry.click();
      await page.getByRole('heading', { name: '180 assets need attention' }).waitFor();
    });
  });

  test('home follows a scan of an added folder and a later thumbnail stage on the library-wide figures', async () => {
    const folders = [
      { id: 'added', name: 'Added', path: '/home/designer/Added', sizeLabel: 'Scanning', selected: true, status: 'queued', discovered: 0, indexed: 0 },
      { id: 'projects', name: 'Projects', path: '/home/designer/Projects', sizeLabel: '3,000 files', selected: true, status: 'ready', discovered: 3000, indexed: 1100 },
    ];
    const bridge = { folders, assetTotal: 4, summary: { discovered: 3000, thumbnails: 3000, indexed: 1100, pending: 1900, errors: 0 } };
    await withPage({ bridge, reducedMotion: 'reduce', clock: 'held' }, async (page) => {
      const meta = page.locator('.home-readiness-meta');
      await meta.waitFor();
      // The events are listened to once the start-up's follow-up requests went out.
      await page.waitForFunction(() => (window.__calls ?? []).some((c) => c.cmd === 'history_list_recent_searches'));
      const emit = (payload) => page.evaluate((p) => window.__QUORVEL_BRIDGE__.__emit('indexing://progress', p), payload);
      // The added folder's pass counts its own 3,150 files.
      await emit({ type: 'scan_progress', libraryId: 'added', discovered: 3150, totalDiscovered: 3150 });
      // Reports are folded in batches of 250 ms.
      await page.clock.runFor(250);
      await page.waitForFunction(() => document.querySelector('[data-stat="today"] strong')?.textContent === '6,150');
      assert.match(await meta.textContent(), /1,100 processed.*3,000 \/ 6,150 thumbnails ready.*5,050 waiting/);
      assert.equal(await page.locator('.home-progress-percent').textContent(), '17%');
      await shot(page, 'home-scan-of-added-folder');
      // The pass ends; the next thumbnail stage counts from 0 again.
      const scanned = {
        folders: folders.map((f) => ({ ...f, status: 'ready', discovered: f.id === 'added' ? 3150 : 3000 })),
        summary: { discovered: 6150, thumbnails: 3000, indexed: 1100, pending: 5050, errors: 0, priorityStrategy: 'Recent projects first', isPaused: false, errorAssets: 0 },
      };
      await page.evaluate((library) => window.__QUORVEL_BRIDGE__.__setLibrary(library), scanned);
      await emit({ type: 'scan_completed', sourceFolders: scanned.folders, indexingSummary: scanned.summary });
      await emit({ type: 'thumbnail_progress', completed: 1000, failed: 0 });
      await page.clock.runFor(250);
      await page.waitForFunction(() => /4,000 \/ 6,150 thumbnails ready/.test(document.querySelector('.home-readiness-meta')?.textContent ?? ''));
      await shot(page, 'home-second-thumbnail-stage');
    });
  });

  test('home follows a run\'s reports while its first results are not stored yet', async () => {
    // A library the back end still counts as 0 indexed: the run stores its results 8 at a time.
    const bridge = { folders: libraryFolders.slice(0, 1), assetTotal: 4, embedStatus: 'running', summary: { discovered: 20_000, thumbnails: 1_200, indexed: 0, pending: 20_000, errors: 0 } };
    // The clock is held: the library is fetched again every 8 s, and that fetch may put the stored 0 back.
    await withPage({ bridge, reducedMotion: 'reduce', clock: 'held' }, async (page) => {
      await page.waitForFunction(() => (window.__calls ?? []).some((c) => c.cmd === 'history_list_recent_searches'));
      // The run starts 300 ms after the page found work waiting.
      await page.clock.runFor(300);
      await page.getByRole('heading', { name: 'Organizing your assets' }).waitFor();
      for (let completed = 1; completed <= 5; completed++) {
        await page.evaluate((p) => window.__QUORVEL_BRIDGE__.__emit('indexing://progress', p), {
          type: 'embedding_progress', attempted: completed, completed, failed: 0, skipped: 0, searchable: completed, modelProfileId: 'siglip2_base',
        });
        // Each report is folded in its own batch (250 ms), as a run's are.
        await page.clock.runFor(250);
        await page.waitForFunction((n) => document.querySelector('.home-readiness-meta')?.textContent?.startsWith(`${n} processed`), completed);
      }
      // Two frames later it still reads so: no fetch of the library put its stored 0 back.
      await runFrames(page, 32);
      assert.match(await page.locator('.home-readiness-meta').textContent(), /^5 processed/);
      assert.match(await page.locator('.home-readiness-meta').textContent(), /19,995 waiting/);
      await shot(page, 'home-first-run-reports');
    });
  });

  test('counters reach a large target within about half a second, and at once with reduced motion', async () => {
    // A scan ends with 98,765 of 100,000 assets searchable where the page showed none.
    const scanned = {
      folders: libraryFolders.map((f) => ({ ...f, status: 'ready' })),
      summary: { discovered: 100_000, thumbnails: 100_000, indexed: 98_765, pending: 1235, errors: 0, priorityStrategy: 'Recent projects first', isPaused: false, errorAssets: 0 },
    };
    const bridge = { folders: scanned.folders, assetTotal: 4, summary: { indexed: 0, discovered: 100_000, pending: 100_000 } };
    // The searchable counts shown while the clock runs `ms` a frame at a time after the scan ends.
    const countsAfterScan = async (page, ms) => {
      await page.waitForFunction(() => (window.__calls ?? []).some((c) => c.cmd === 'history_list_recent_searches'));
      await page.evaluate((library) => {
        window.__seen = [];
        new MutationObserver(() => {
          const text = document.querySelector('[data-stat="searchable"] strong')?.textContent;
          if (text && text !== '0' && !window.__seen.includes(text)) window.__seen.push(text);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
        window.__QUORVEL_BRIDGE__.__setLibrary(library);
        window.__QUORVEL_BRIDGE__.__emit('indexing://progress', { type: 'scan_completed', sourceFolders: library.folders, indexingSummary: library.summary });
      }, scanned);
      await runFrames(page, ms);
      return page.evaluate(() => window.__seen);
    };
    await withPage({ bridge, clock: 'held' }, async (page) => {
      // The counter steps up in frames and ends on the target, not a unit at a time.
      const seen = await countsAfterScan(page, 900);
      assert.ok(seen.length > 2, `counts: ${seen}`);
      assert.equal(seen.at(-1), '98,765');
      assert.equal(await page.locator('.home-progress-percent').textContent(), '98%');
    });
    await withPage({ bridge, reducedMotion: 'reduce', clock: 'held' }, async (page) => {
      assert.deepEqual(await countsAfterScan(page, 1200), ['98,765']);
      await page.getByRole('button', { name: 'Library' }).click();
      await page.locator('.asset-card').first().click();
      await page.locator('.asset-drawer').waitFor();
      const transition = await page.locator('.asset-drawer').evaluate((el) => getComputedStyle(el).transitionDuration);
      assert.ok(transition.split(',').every((d) => parseFloat(d) < 0.001), transition);
    });
  });
});
