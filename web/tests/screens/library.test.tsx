import { act, fireEvent, render, screen } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AssetResult, ModelDownloadStatus, ModelRuntimeStatus } from '../../src/api/types';
import { createI18n } from '../../src/i18n';
import { LibraryScreen } from '../../src/screens/library/LibraryScreen';
import { reflowMs } from '../../src/screens/library/reflow';
import type { LibraryScreenProps } from '../../src/state/screenProps';

const i18n = createI18n('en-US');

const asset: AssetResult = {
  id: 'a1', fileName: 'oak.jpg', kind: 'wood', tags: ['wood'], matchScore: 0, path: '/lib/oak.jpg', modelProfileId: 'siglip2_base', thumbnailPath: null,
};

function props(onCloseInspector: () => void): LibraryScreenProps {
  return {
    assets: [asset],
    catalogued: 1,
    modelDownloadStatus: null,
    modelRuntimeStatus: null,
    hasMoreAssets: false,
    imageSearchActive: false,
    imageDropActive: false,
    imageSearchLabel: '',
    isLoadingMore: false,
    isSearching: false,
    query: '',
    selectedAsset: asset,
    onAddFolders: () => undefined,
    onQueryChange: () => undefined,
    onImageSearch: async () => undefined,
    onImageDrop: async () => undefined,
    onClearImageSearch: () => undefined,
    onLoadMoreAssets: async () => undefined,
    onSelectAsset: () => undefined,
    onCloseInspector,
    onRevealAsset: async () => undefined,
    onCopyAssetPath: async (_id, path) => path,
  };
}

beforeEach(async () => {
  vi.useFakeTimers();
  await i18n.changeLanguage('en-US');
});
afterEach(() => {
  vi.useRealTimers();
});

describe('library drawer closing', () => {
  it('a close still moving when the screen goes away is finished, so the drawer stays closed on return', () => {
    const onCloseInspector = vi.fn();
    const view = render(<I18nextProvider i18n={i18n}><LibraryScreen {...props(onCloseInspector)} /></I18nextProvider>);
    fireEvent.click(screen.getByRole('button', { name: 'Close details' }));
    expect(onCloseInspector).not.toHaveBeenCalled();
    view.unmount();
    expect(onCloseInspector).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(reflowMs * 2));
    expect(onCloseInspector).toHaveBeenCalledTimes(1);
  });

  it('an open drawer is left selected when the screen goes away, and a close ends after the motion', () => {
    const onCloseInspector = vi.fn();
    const first = render(<I18nextProvider i18n={i18n}><LibraryScreen {...props(onCloseInspector)} /></I18nextProvider>);
    first.unmount();
    expect(onCloseInspector).not.toHaveBeenCalled();

    const second = render(<I18nextProvider i18n={i18n}><LibraryScreen {...props(onCloseInspector)} /></I18nextProvider>);
    fireEvent.click(screen.getByRole('button', { name: 'Close details' }));
    act(() => vi.advanceTimersByTime(reflowMs));
    expect(onCloseInspector).toHaveBeenCalledTimes(1);
    second.unmount();
    expect(onCloseInspector).toHaveBeenCalledTimes(1);
  });
});

describe('library search bar', () => {
  it('invites a search once there is something to search, and says search comes after scanning before', () => {
    const view = render(<I18nextProvider i18n={i18n}><LibraryScreen {...props(() => undefined)} selectedAsset={null} /></I18nextProvider>);
    expect(screen.getByRole('searchbox').getAttribute('placeholder')).toBe('Search furniture, spaces, materials, or add a reference image...');
    view.rerender(<I18nextProvider i18n={i18n}><LibraryScreen {...props(() => undefined)} assets={[]} selectedAsset={null} /></I18nextProvider>);
    expect(screen.getByRole('searchbox').getAttribute('placeholder')).toBe('Search will be available after scanning');
    expect((screen.getByRole('searchbox') as HTMLInputElement).disabled).toBe(true);
  });
});

function runtime(available: boolean, missingFiles: string[] = []): ModelRuntimeStatus {
  return {
    selectedProfileId: 'siglip2_base', modelName: 'siglip2', runtimeProviderId: 'cpu', modelAssetsDir: '/models', available,
    status: available ? 'ready' : 'model_files_missing', reason: '', embeddingDim: 768, requiredFiles: ['a.onnx', 'b.onnx'], missingFiles,
  };
}

const downloading: ModelDownloadStatus = {
  profileId: 'siglip2_base', status: 'downloading', reason: null, manifestUrl: '', modelAssetsDir: '', downloadedBytes: 40, totalBytes: 100,
  filesCompleted: 0, filesTotal: 2, currentFile: 'a.onnx',
};

describe('library without a ready model', () => {
  const draw = (patch: Partial<LibraryScreenProps>) =>
    render(<I18nextProvider i18n={i18n}><LibraryScreen {...props(() => undefined)} selectedAsset={null} {...patch} /></I18nextProvider>);

  it.each([
    ['a search with no hits, model files missing', { query: 'warm oak', modelRuntimeStatus: runtime(false, ['a.onnx', 'b.onnx']) }, 'Preparing the local AI model', 'The local AI model is not installed yet. 2 files are missing.'],
    ['an image search with no hits while the model downloads', { imageSearchActive: true, imageSearchLabel: 'ref.jpg', modelRuntimeStatus: runtime(false, ['a.onnx']), modelDownloadStatus: downloading }, 'Downloading the local AI model', 'Downloading the local AI model (40%). You can keep adding folders while it downloads.'],
  ])('%s: the model status, not an invitation to add folders', (_name, patch, title, body) => {
    draw({ assets: [], catalogued: 118, ...patch });
    expect(screen.getByRole('heading', { name: title })).toBeTruthy();
    expect(screen.getByText(body)).toBeTruthy();
    expect(screen.queryByText('Add folders to build your library')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Add folders' })).toBeNull();
  });

  it.each([
    ['a search', { query: 'warm oak' }],
    ['an image search', { imageSearchActive: true, imageSearchLabel: 'ref.jpg' }],
  ])('%s with no hits in a catalogue with files, the model ready: no matches, not an invitation to add folders', (_name, patch) => {
    draw({ assets: [], catalogued: 45_150, modelRuntimeStatus: runtime(true), ...patch });
    expect(screen.getByRole('heading', { name: 'No images match this search' })).toBeTruthy();
    expect(screen.getByText('Try other words, or search with a reference image.')).toBeTruthy();
    expect(screen.queryByText('Add folders to build your library')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Add folders' })).toBeNull();
  });

  it.each([
    ['the catalogue is empty', { query: 'warm oak', catalogued: 0, modelRuntimeStatus: runtime(false, ['a.onnx']) }],
    ['no search is shown', { catalogued: 118, modelRuntimeStatus: runtime(false, ['a.onnx']) }],
  ])('the documented empty state stays when %s', (_name, patch) => {
    draw({ assets: [], ...patch });
    expect(screen.getByRole('heading', { name: 'Add folders to build your library' })).toBeTruthy();
  });

  it('an image search answered without a ready model says the list is not an image match', () => {
    const view = draw({ imageSearchActive: true, imageSearchLabel: 'ref.jpg', catalogued: 118, modelRuntimeStatus: runtime(false, ['a.onnx']) });
    expect(screen.getByText('Image search is available once the AI model is ready')).toBeTruthy();
    view.rerender(<I18nextProvider i18n={i18n}><LibraryScreen {...props(() => undefined)} selectedAsset={null} imageSearchActive imageSearchLabel="ref.jpg" catalogued={118} modelRuntimeStatus={runtime(true)} /></I18nextProvider>);
    expect(screen.queryByText('Image search is available once the AI model is ready')).toBeNull();
  });
});
