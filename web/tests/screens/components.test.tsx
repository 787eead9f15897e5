import { act, fireEvent, render, screen } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AssetResult, ErrorItem, IndexingSummary, ModelRuntimeStatus } from '../../src/api/types';
import { createI18n } from '../../src/i18n';
import { HomeScreen } from '../../src/screens/home/HomeScreen';
import { AssetDrawer } from '../../src/screens/library/AssetDrawer';
import { SettingsScreen } from '../../src/screens/settings/SettingsScreen';
import { issueAssetCount } from '../../src/screens/shared/issueCounts';
import { defaultIndexingSummary } from '../../src/state/constants';
import type { HomeScreenProps, SettingsScreenProps } from '../../src/state/screenProps';

const i18n = createI18n('en-US');
const wrap = (node: React.ReactNode) => <I18nextProvider i18n={i18n}>{node}</I18nextProvider>;

const asset: AssetResult = {
  id: 'a1', fileName: 'oak.jpg', kind: 'wood', tags: ['wood'], matchScore: 0, path: '/lib/oak.jpg', modelProfileId: 'siglip2_base', thumbnailPath: null,
};

beforeEach(async () => {
  vi.useFakeTimers();
  await i18n.changeLanguage('en-US');
});
afterEach(() => {
  vi.useRealTimers();
});

describe('asset drawer', () => {
  it('copies once per press, reads Copied for 1.4 s, and shows a score of 0 as 0.00', async () => {
    let finish: (path: string) => void = () => undefined;
    const copyAssetPath = vi.fn(() => new Promise<string>((resolve) => (finish = resolve)));
    const copyText = vi.fn(async () => undefined);
    render(wrap(<AssetDrawer asset={asset} onClose={() => undefined} revealInFolder={async () => undefined} copyAssetPath={copyAssetPath} copyText={copyText} />));
    expect(screen.getByText('0.00')).toBeTruthy();
    const button = screen.getByRole('button', { name: 'Copy path' });
    fireEvent.click(button);
    fireEvent.click(button);
    expect(copyAssetPath).toHaveBeenCalledTimes(1);
    await act(async () => finish('/lib/oak.jpg'));
    expect(copyText).toHaveBeenCalledWith('/lib/oak.jpg');
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1399));
    expect(screen.queryByRole('button', { name: 'Copied' })).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByRole('button', { name: 'Copy path' })).toBeTruthy();
  });

  it('shows the copy error and returns to idle when the clipboard fails; Escape closes', async () => {
    const onClose = vi.fn();
    render(
      wrap(
        <AssetDrawer
          asset={asset}
          onClose={onClose}
          revealInFolder={async () => undefined}
          copyAssetPath={async () => '/lib/oak.jpg'}
          copyText={async () => {
            throw new Error('clipboard unavailable');
          }}
        />,
      ),
    );
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy path' })));
    expect(screen.getByRole('alert').textContent).toBe('Could not copy the path.');
    expect(screen.getByRole('button', { name: 'Copy path' })).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('asset drawer model line', () => {
  // Listing and keyword rows carry the default profile; ranked rows the
  // profile that ranked them. The drawer names whichever the row carries.
  it.each([
    ['a listing row', asset, 'siglip2_base'],
    ['a ranked row of another profile', { ...asset, matchScore: 0.42, modelProfileId: 'nomic_v15' }, 'nomic_v15'],
    ['a keyword row merged with a ranked hit', { ...asset, embeddingProfileId: 'nomic_v15' }, 'siglip2_base'],
  ])('names the model profile of %s', (_name, shown, expected) => {
    const actions = { revealInFolder: async () => undefined, copyAssetPath: async () => '/lib/oak.jpg' };
    render(wrap(<AssetDrawer asset={shown} onClose={() => undefined} {...actions} />));
    const label = screen.getByText('Model');
    expect(label.nextElementSibling?.textContent).toBe(expected);
    expect(label.nextElementSibling?.getAttribute('title')).toBe(expected);
  });
});

describe('asset drawer reveal failures', () => {
  it.each([
    ['no application is registered to open folders', 'Could not reveal this location: no application is registered to open folders'],
    ['file does not exist', 'Could not open this file. Check that it still exists.'],
    ['asset path not found', 'Could not open this file. Check that it still exists.'],
    ['', 'Could not open this file. Check that it still exists.'],
  ])('the back end answering "%s" shows "%s"; the button is usable again', async (cause, shown) => {
    const revealInFolder = vi.fn(async () => {
      throw new Error(cause);
    });
    render(wrap(<AssetDrawer asset={asset} onClose={() => undefined} revealInFolder={revealInFolder} copyAssetPath={async () => '/lib/oak.jpg'} />));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Reveal in folder' })));
    expect(revealInFolder).toHaveBeenCalledWith('a1');
    expect(screen.getByRole('alert').textContent).toBe(shown);
    expect((screen.getByRole('button', { name: 'Reveal in folder' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('a cause given as a plain string (not an Error) is shown in Chinese too', async () => {
    await i18n.changeLanguage('zh-CN');
    render(
      wrap(
        <AssetDrawer
          asset={asset}
          onClose={() => undefined}
          revealInFolder={() => Promise.reject('no application is registered to open folders')}
          copyAssetPath={async () => '/lib/oak.jpg'}
        />,
      ),
    );
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '在文件夹中显示' })));
    expect(screen.getByRole('alert').textContent).toBe('无法显示此位置：no application is registered to open folders');
  });
});

function settingsProps(summary: Partial<IndexingSummary>, patch: Partial<SettingsScreenProps> = {}): SettingsScreenProps {
  return {
    databaseStatus: null, embeddingBusy: false, folders: [], downloadStatus: null, modelProfiles: [], runtimeProviders: [],
    runtimeStatus: null, scenarioRoutes: [], selectedDefaultProfileId: 'siglip2_base', selectedRuntimeProviderId: 'cpu',
    summary: { ...defaultIndexingSummary, ...summary },
    errorItems: [{ id: 'thumbnail:x', libraryId: null, assetId: null, path: null, stage: 'thumbnail', errorKind: 'thumbnail_error', message: 'bad', status: 'open', attempts: 1, updatedAt: '' }],
    onAddFolders: () => undefined, onRelocateFolder: async () => undefined, onRemoveFolderIndex: async () => undefined,
    onRescanFolder: async () => undefined, onRetryErrors: async () => undefined, onResolveErrors: async () => undefined,
    onRemoveErrorAssets: async () => undefined, onRetryModelDownload: async () => undefined, onFactoryReset: async () => undefined,
    onSelectDefaultProfile: async () => undefined, onSelectRuntimeProvider: async () => undefined, onRevealPath: async () => undefined,
    ...patch,
  };
}

describe('settings retry feedback', () => {
  it('stays while work is pending and disappears 2.5 s after it stops', async () => {
    const onRetryErrors = vi.fn(async () => undefined);
    const view = render(wrap(<SettingsScreen {...settingsProps({ errors: 1 }, { onRetryErrors })} />));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Reprocess all' })));
    expect(onRetryErrors).toHaveBeenCalledWith(['thumbnail:x']);
    view.rerender(wrap(<SettingsScreen {...settingsProps({ errors: 1, pending: 3 }, { onRetryErrors })} />));
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(screen.getByText('3 assets waiting or running')).toBeTruthy();
    view.rerender(wrap(<SettingsScreen {...settingsProps({ errors: 1, pending: 0 }, { onRetryErrors })} />));
    await act(async () => vi.advanceTimersByTime(2499));
    expect(screen.queryByText(/assets waiting or running$/)).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.queryByText(/assets waiting or running$/)).toBeNull();
  });

  it('a failed action shows the back end text and drops the feedback', async () => {
    const props = settingsProps({ errors: 1, pending: 2 }, { onRetryErrors: async () => Promise.reject(new Error('queue is locked')) });
    render(wrap(<SettingsScreen {...props} />));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Reprocess all' })));
    expect(screen.getByRole('alert').textContent).toBe('queue is locked');
    expect(screen.queryByText(/assets waiting or running$/)).toBeNull();
  });
});

// Two broken files of a library of 40, each failed at two stages: four items.
const twoBrokenFiles: ErrorItem[] = ['a', 'b'].flatMap((id) => [
  { id: `thumbnail:${id}`, libraryId: 'lib', assetId: id, path: `/lib/${id}.jpg`, stage: 'thumbnail', errorKind: 'thumbnail_error', message: 'decode', status: 'open', attempts: 1, updatedAt: '' },
  { id: `job:${id}`, libraryId: 'lib', assetId: id, path: `/lib/${id}.jpg`, stage: 'embedding', errorKind: 'embedding_error', message: 'decode', status: 'open', attempts: 1, updatedAt: '' },
]);

// 240 failures of 180 assets, of which the list holds the newest 100: the
// thumbnail and AI indexing failures of 50 assets.
const cutList: ErrorItem[] = Array.from({ length: 50 }, (_, i) => `asset-${i}`).flatMap((id) => [
  { ...twoBrokenFiles[0], id: `thumbnail:${id}`, assetId: id },
  { ...twoBrokenFiles[1], id: `job:${id}`, assetId: id },
]);

describe('failed items counted as assets', () => {
  const noAsset = [{ id: 'scan:1', assetId: null }, { id: 'scan:2', assetId: null }, { id: 'job:a', assetId: 'a' }];
  it.each([
    ['nothing failed', [], 0, 0, 0],
    ['two files failed at two stages', twoBrokenFiles, 4, 2, 2],
    ['listed failures the summary has not counted yet', twoBrokenFiles, 0, 0, 2],
    ['failures beyond the list', twoBrokenFiles, 7, 5, 5],
    ['one item of two listed', twoBrokenFiles.slice(0, 1), 4, 2, 2],
    ['240 failures of 180 assets, the list cut at 100', cutList, 240, 180, 180],
    ['items about no asset (an unreadable folder) count on their own', noAsset, 3, 3, 3],
    ['failures counted from events before any list or summary named them', [], 2, 0, 1],
    ['a retry took failures off the count before the summary was read again', [], 1, 2, 1],
  ] as [string, Pick<ErrorItem, 'id' | 'assetId'>[], number, number, number][])(
    '%s',
    (_case, items, errors, errorAssets, expected) => {
      expect(issueAssetCount(items, { errors, errorAssets })).toBe(expected);
    },
  );

  it('settings: the heading, the remaining count and the removal question add up to the library', async () => {
    const confirm = vi.fn(() => false);
    const onRetryErrors = vi.fn(async () => undefined);
    render(wrap(<SettingsScreen {...settingsProps({ discovered: 40, indexed: 38, errors: 4 }, { errorItems: twoBrokenFiles, onRetryErrors })} confirm={confirm} />));
    expect(screen.getByRole('heading', { name: '2 assets need attention' })).toBeTruthy();
    expect(screen.getByText(/The other 38 assets remain searchable\./)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Remove failed assets from search' }));
    expect(confirm).toHaveBeenCalledWith('Remove 2 failed assets from search? This will not delete the local files.');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Reprocess all' })));
    expect(onRetryErrors).toHaveBeenCalledWith(twoBrokenFiles.map((item) => item.id));
    expect(screen.getByRole('status').textContent).toContain('Reprocessing 2 assets');
    // The per-item list keeps one row per failed stage.
    expect(screen.getByText('4 issues total. Scroll the list to review more.')).toBeTruthy();
  });

  it('settings: a list cut at its limit says how many of the issues it shows, not that they are all', () => {
    render(wrap(<SettingsScreen {...settingsProps({ discovered: 47_000, indexed: 46_760, errors: 240 }, { errorItems: twoBrokenFiles })} />));
    fireEvent.click(screen.getByText('Show issue details'));
    expect(screen.getByText('Showing the first 4 of 240 issues.')).toBeTruthy();
    expect(screen.queryByText(/issues total/)).toBeNull();
  });

  it('settings and home: 240 failures of 180 assets read 180 assets with the list cut at 100', () => {
    const summary = { ...defaultIndexingSummary, discovered: 47_000, indexed: 46_760, thumbnails: 46_880, errors: 240, errorAssets: 180 };
    const { unmount } = render(wrap(<SettingsScreen {...settingsProps(summary, { errorItems: cutList })} />));
    expect(screen.getByRole('heading', { name: '180 assets need attention' })).toBeTruthy();
    unmount();
    render(wrap(<HomeScreen {...homeProps({ errorItems: cutList, indexingSummary: summary })} />));
    const entry = screen.getByRole('button', { name: 'Open asset check for 180 items' });
    expect(entry.querySelector('.home-review-badge')?.textContent).toBe('180');
  });

  it('home: the asset check badge counts each broken file once', () => {
    render(wrap(<HomeScreen {...homeProps({ errorItems: twoBrokenFiles, indexingSummary: { ...defaultIndexingSummary, discovered: 40, indexed: 38, thumbnails: 38, errors: 4 } })} />));
    const entry = screen.getByRole('button', { name: 'Open asset check for 2 items' });
    expect(entry.querySelector('.home-review-badge')?.textContent).toBe('2');
  });
});

function homeProps(patch: Partial<HomeScreenProps>): HomeScreenProps {
  return {
    errorItems: [], folderCount: 1, folders: [], initialStateError: null, initialStateLoaded: true, indexingActive: false,
    indexingSummary: defaultIndexingSummary, modelDownloadStatus: null, modelRuntimeStatus: null, recentAssets: [], recentSearches: [],
    onAddFolders: () => undefined, onGoToLibrary: () => undefined, onGoToIndexing: () => undefined, onImageSearch: async () => undefined,
    onSearch: () => undefined, onRetryInitialState: () => undefined, onRetryModelDownload: async () => undefined,
    ...patch,
  };
}

describe('home without a ready model', () => {
  const missing = {
    selectedProfileId: 'siglip2_base', modelName: 'siglip2', runtimeProviderId: 'cpu', modelAssetsDir: '/models', available: false,
    status: 'model_files_missing', reason: '', embeddingDim: 768, requiredFiles: ['a.onnx'], missingFiles: ['a.onnx'],
  };
  const summary = { ...defaultIndexingSummary, discovered: 118, thumbnails: 118, indexed: 0, pending: 118 };

  it('the searchable card names the model status instead of reading 0 assets', () => {
    render(wrap(<HomeScreen {...homeProps({ indexingSummary: summary, modelRuntimeStatus: missing })} />));
    const card = document.querySelector('[data-stat="searchable"]')!;
    expect(card.querySelector('.home-stat-label')?.textContent).toBe('Local AI model');
    expect(card.querySelector('strong')?.textContent).toBe('Not installed');
    expect(card.textContent).not.toContain('Ready to search');
  });

  it.each([
    ['while the model is being checked', null],
    ['once the model is ready', { ...missing, available: true, status: 'ready', missingFiles: [] }],
  ])('the card keeps its count %s', (_name, runtime) => {
    render(wrap(<HomeScreen {...homeProps({ indexingSummary: { ...summary, indexed: 18_402 }, modelRuntimeStatus: runtime })} />));
    const card = document.querySelector('[data-stat="searchable"]')!;
    expect(card.querySelector('.home-stat-label')?.textContent).toBe('Ready to search');
    expect(card.querySelector('strong')?.textContent).toBe('18,402');
  });
});

describe('counts in texts keep the digit grouping the screens give them', () => {
  it('home: the waiting and processed counts and the missing model files', () => {
    const runtime = {
      selectedProfileId: 'siglip2_base', modelName: 'siglip2', runtimeProviderId: 'cpu', modelAssetsDir: '/models', available: true,
      status: 'ready', reason: '', embeddingDim: 768, requiredFiles: [], missingFiles: [],
    };
    render(wrap(<HomeScreen {...homeProps({ modelRuntimeStatus: runtime, indexingSummary: { ...defaultIndexingSummary, discovered: 25_000, indexed: 12_655, thumbnails: 24_000, pending: 12_345 } })} />));
    expect(screen.getByText('12,345 assets are waiting to be organized. Search works on the ones already done.')).toBeTruthy();
    expect(screen.getByText('12,655 processed')).toBeTruthy();
    expect(screen.getByText('24,000 / 25,000 thumbnails ready')).toBeTruthy();
  });

  it('settings: the failed-asset heading and the searchable remainder', () => {
    const many: ErrorItem[] = Array.from({ length: 3 }, (_, i) => ({ ...twoBrokenFiles[0], id: `thumbnail:${i}`, assetId: `a${i}` }));
    render(wrap(<SettingsScreen {...settingsProps({ indexed: 1_234_567, errors: 1_240, errorAssets: 1_203 }, { errorItems: many })} />));
    expect(screen.getByRole('heading', { name: '1,203 assets need attention' })).toBeTruthy();
    expect(screen.getByText(/The other 1,234,567 assets remain searchable\./)).toBeTruthy();
  });
});

describe('home search box', () => {
  it('waits for the input method to finish before searching, and shows Searching... first', async () => {
    const onSearch = vi.fn();
    render(wrap(<HomeScreen {...homeProps({ onSearch })} />));
    const box = screen.getByRole('searchbox');
    fireEvent.compositionStart(box);
    fireEvent.change(box, { target: { value: 'oak' } });
    fireEvent.keyDown(box, { key: 'Enter', isComposing: true });
    fireEvent.submit(box.closest('form')!);
    await act(async () => vi.advanceTimersByTime(100));
    expect(onSearch).not.toHaveBeenCalled();
    fireEvent.compositionEnd(box, { target: { value: 'oak chair' } });
    expect(screen.getByRole('status').textContent).toBe('Searching...');
    await act(async () => vi.advanceTimersByTime(100));
    expect(onSearch).toHaveBeenCalledWith('oak chair');
  });

  it('the timeout text and the error text each have their own body', () => {
    const view = render(wrap(<HomeScreen {...homeProps({ initialStateError: 'timeout' })} />));
    expect(screen.getByText(/took too long to open/)).toBeTruthy();
    view.rerender(wrap(<HomeScreen {...homeProps({ initialStateError: 'disk is full' })} />));
    expect(screen.getByText('disk is full')).toBeTruthy();
  });
});

describe('English count texts take the singular form at 1', () => {
  const runtime = (missingFiles: string[]): ModelRuntimeStatus => ({
    selectedProfileId: 'siglip2_base', modelName: 'siglip2', runtimeProviderId: 'cpu', modelAssetsDir: '/models', available: missingFiles.length === 0,
    status: missingFiles.length === 0 ? 'ready' : 'model_files_missing', reason: '', embeddingDim: 768, requiredFiles: ['a.onnx', 'b.onnx'], missingFiles,
  });
  const ready = runtime([]);
  const files = (n: number) => ['a.onnx', 'b.onnx'].slice(0, n);
  // n failed files, each its own asset.
  const failed = (n: number): ErrorItem[] => Array.from({ length: n }, (_, i) => ({ ...twoBrokenFiles[0], id: `thumbnail:f${i}`, assetId: `f${i}` }));
  const text = (selector: string) => document.querySelector(selector)?.textContent ?? `(no ${selector})`;
  const card = (stat: string) => ['.home-stat-label', '.home-stat-value strong', '.home-stat-unit'].map((part) => text(`[data-stat="${stat}"] ${part}`)).join(' ');
  const home = (patch: Partial<HomeScreenProps>, read: () => string) => {
    const view = render(wrap(<HomeScreen {...homeProps({ modelRuntimeStatus: ready, ...patch })} />));
    const shown = read();
    view.unmount();
    return shown;
  };
  const settings = (summary: Partial<IndexingSummary>, patch: Partial<SettingsScreenProps>, read: () => string, confirm?: (message: string) => boolean) => {
    const view = render(wrap(<SettingsScreen {...settingsProps(summary, patch)} confirm={confirm} />));
    const shown = read();
    view.unmount();
    return shown;
  };
  const library = (n: number) => ({ ...defaultIndexingSummary, discovered: 40, thumbnails: 40, indexed: n });
  // The retry feedback while n assets wait.
  const retrying = async (n: number, read: () => string) => {
    const items = failed(3);
    const view = render(wrap(<SettingsScreen {...settingsProps({ errors: 3, errorAssets: 3 }, { errorItems: items })} />));
    // "Reprocess all", in either language.
    await act(async () => fireEvent.click(document.querySelector('.settings-error-toolbar .button')!));
    view.rerender(wrap(<SettingsScreen {...settingsProps({ errors: 3, errorAssets: 3, pending: n }, { errorItems: items })} />));
    const shown = read();
    view.unmount();
    return shown;
  };

  const rows: [string, (n: number) => string | Promise<string>, string, string][] = [
    ['home: searchable card', (n) => home({ indexingSummary: library(n) }, () => card('searchable')), 'Ready to search 1 asset', 'Ready to search 2 assets'],
    ['home: files found card', (n) => home({ indexingSummary: { ...library(n), discovered: n } }, () => card('today')), 'Files found 1 file', 'Files found 2 files'],
    ['home: source folders card', (n) => home({ folderCount: n }, () => card('folders')), 'Source folders 1 folder', 'Source folders 2 folders'],
    [
      'home: waiting assets',
      (n) => home({ indexingSummary: { ...library(40 - n), pending: n } }, () => text('.home-readiness-head p')),
      '1 asset is waiting to be organized. Search works on the ones already done.',
      '2 assets are waiting to be organized. Search works on the ones already done.',
    ],
    [
      'home: missing model',
      (n) => home({ modelRuntimeStatus: runtime(files(n)) }, () => `${text('.home-readiness-head p')} | ${text('.home-files-missing')}`),
      'The local AI model is not installed yet. 1 file is missing. | 1 model file missing',
      'The local AI model is not installed yet. 2 files are missing. | 2 model files missing',
    ],
    [
      'home: asset check entry',
      (n) => home({ indexingSummary: { ...library(40 - n), errors: n, errorAssets: n } }, () => document.querySelector('.home-review-entry')?.getAttribute('aria-label') ?? ''),
      'Open asset check for 1 item',
      'Open asset check for 2 items',
    ],
    [
      // The text about the failed assets takes its form from their count, not from the 38 searchable.
      'settings: failed assets heading, remainder and list total',
      (n) =>
        settings({ indexed: 38, errors: n, errorAssets: n }, { errorItems: failed(n) }, () =>
          ['.settings-error-head h3', '.settings-error-head p', '.settings-error-details .settings-note'].map(text).join(' | '),
        ),
      '1 asset needs attention | This asset may be damaged, unsupported, or failed AI processing. The other 38 assets remain searchable. | 1 issue total.',
      '2 assets need attention | These assets may be damaged, unsupported, or failed AI processing. The other 38 assets remain searchable. | 2 issues total. Scroll the list to review more.',
    ],
    [
      'settings: removal question',
      (n) => {
        const asked: string[] = [];
        const confirm = (message: string) => asked.push(message) < 0;
        return settings({ errors: n, errorAssets: n }, { errorItems: failed(n) }, () => {
          fireEvent.click(document.querySelector('.settings-error-toolbar .button.danger')!);
          return asked.join(' / ');
        }, confirm);
      },
      'Remove 1 failed asset from search? This will not delete the local file.',
      'Remove 2 failed assets from search? This will not delete the local files.',
    ],
    [
      'settings: retry feedback',
      (n) => retrying(n, () => [text('.settings-retry-feedback strong'), text('.settings-error-head p'), text('.settings-retry-feedback span')].join(' | ')),
      'Reprocessing 1 asset | The request has been submitted. 1 asset is waiting or running now, and the list will update automatically. | 1 asset waiting or running',
      'Reprocessing 2 assets | The request has been submitted. 2 assets are waiting or running now, and the list will update automatically. | 2 assets waiting or running',
    ],
    [
      'settings: missing model',
      (n) => settings({}, { runtimeStatus: runtime(files(n)) }, () => `${text('.settings-model-status-card > p')} | ${text('.settings-model-status-card .settings-note')}`),
      'The model is not installed. 1 file is missing. | 1 model file missing',
      'The model is not installed. 2 files are missing. | 2 model files missing',
    ],
  ];
  it.each(rows)('%s', async (_name, shown, one, two) => {
    expect(await shown(1)).toBe(one);
    expect(await shown(2)).toBe(two);
  });

  it('Chinese reads the same at 1 and 2', async () => {
    await i18n.changeLanguage('zh-CN');
    for (const [name, shown] of rows) {
      const [atOne, atTwo] = [await shown(1), await shown(2)];
      expect(atOne.replace(/1/g, 'N'), name).toBe(atTwo.replace(/2/g, 'N'));
    }
  });
});
