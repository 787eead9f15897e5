import { act, fireEvent, render, screen } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AssetResult } from '../../src/api/types';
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
