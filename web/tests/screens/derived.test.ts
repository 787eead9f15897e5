import { describe, expect, it } from 'vitest';
import type { ErrorItem, ModelProfile, SourceFolder } from '../../src/api/types';
import { progressFigures } from '../../src/screens/home/HomeScreen';
import { formatMatchScore, sameCard } from '../../src/screens/library/AssetCard';
import { errorItemTitle, folderProgress, resetBlocked, searchModeChoices } from '../../src/screens/settings/settingsModel';

const summary = (discovered: number, indexed: number, pending: number, thumbnails = 0) => ({ discovered, indexed, pending, thumbnails });

describe('home progress figures', () => {
  it('never shows 100 % while work remains, and divides by nothing when empty', () => {
    expect(progressFigures(summary(1000, 999, 1), 1).shownPercent).toBe(99);
    expect(progressFigures(summary(1000, 1000, 0), 1).shownPercent).toBe(100);
    expect(progressFigures(summary(0, 0, 0), 2)).toMatchObject({ total: 0, percent: 0, shownPercent: 0 });
    expect(progressFigures(summary(1000, 500, 0), 0).shownPercent).toBe(0);
    // Pending work the scan has not counted yet still widens the total.
    expect(progressFigures(summary(10, 8, 6, 30), 1)).toMatchObject({ total: 14, processed: 8, thumbnailsReady: 14 });
    expect(progressFigures(summary(3, 1, 0), 1).shownPercent).toBe(100);
  });
});

function folder(status: string, discovered: number, indexed: number): SourceFolder {
  return { id: 'f', name: 'F', path: '/f', sizeLabel: '', selected: true, status, discovered, indexed };
}

function profile(id: string, displayName = id): ModelProfile {
  return {
    id, providerType: 'local_onnx', modelName: id, modelVersion: '1', displayName, role: '', modalities: [], enabledByDefault: false,
    embeddingDim: null, licenseSummary: '', status: 'available',
  };
}

function item(errorKind: string, message: string): ErrorItem {
  return { id: 'e', libraryId: null, assetId: null, path: null, stage: 'scan', errorKind, message, status: 'open', attempts: 0, updatedAt: '' };
}

describe('settings derived values', () => {
  it('counts a finished folder as whole and a running one by what is indexed', () => {
    expect(folderProgress(folder('ready', 120, 100))).toEqual({ shown: 120, total: 120, percent: 100 });
    expect(folderProgress(folder('queued', 120, 100))).toEqual({ shown: 100, total: 120, percent: 83 });
    expect(folderProgress(folder('error', 0, 0))).toEqual({ shown: 0, total: 0, percent: 0 });
    expect(folderProgress(folder('indexing', 5, 9))).toEqual({ shown: 9, total: 9, percent: 100 });
  });

  it('offers the default profile, with a selected other profile first', () => {
    const all = [profile('nomic_v15'), profile('siglip2_base')];
    expect(searchModeChoices(all, 'nomic_v15').map((p) => p.id)).toEqual(['nomic_v15', 'siglip2_base']);
    expect(searchModeChoices(all, 'siglip2_base').map((p) => p.id)).toEqual(['siglip2_base']);
    expect(searchModeChoices(all, 'gone').map((p) => p.id)).toEqual(['nomic_v15', 'siglip2_base']);
    expect(searchModeChoices([profile('a'), profile('b')], 'b').map((p) => p.id)).toEqual(['b']);
    expect(searchModeChoices([], 'x')).toEqual([]);
  });

  it('titles error items by kind, message or the kind in words', () => {
    expect(errorItemTitle(item('read_error', 'x'))).toEqual({ key: 'settings:library.errorKinds.read_error' });
    expect(errorItemTitle(item('disk_gone', 'The disk is gone'))).toEqual({ text: 'The disk is gone' });
    expect(errorItemTitle(item('disk_gone_away', ''))).toEqual({ text: 'disk gone away' });
  });

  it('blocks the reset while indexing runs or is paused', () => {
    expect(resetBlocked(false, [folder('ready', 1, 1)])).toBe(false);
    expect(resetBlocked(true, [])).toBe(true);
    expect(resetBlocked(false, [folder('paused', 1, 0)])).toBe(true);
    expect(resetBlocked(false, [folder('indexing', 1, 0)])).toBe(true);
  });
});

describe('asset cards', () => {
  it('shows a score only when it is a positive finite number', () => {
    expect(formatMatchScore(0.916)).toBe('0.92');
    expect([0, -1, Number.NaN, Number.POSITIVE_INFINITY, null].map(formatMatchScore)).toEqual([null, null, null, null, null]);
  });

  it('redraws only when its own data changes', () => {
    const onSelect = () => undefined;
    const asset = { id: 'a', fileName: 'a.jpg', kind: 'room', tags: ['x', 'y'], matchScore: 0.5, path: '/a.jpg', modelProfileId: 'p', thumbnailPath: null };
    const base = { asset, selected: false, onSelect };
    expect(sameCard(base, { ...base, asset: { ...asset, tags: ['x', 'y'] } })).toBe(true);
    expect(sameCard(base, { ...base, asset: { ...asset, thumbnailPath: '/elsewhere.jpg' } })).toBe(true);
    expect(sameCard(base, { ...base, asset: { ...asset, tags: ['x'] } })).toBe(false);
    expect(sameCard(base, { ...base, asset: { ...asset, thumbnailUrl: 'quorvel-image://localhost/t.jpg' } })).toBe(false);
    expect(sameCard(base, { ...base, selected: true })).toBe(false);
    expect(sameCard(base, { ...base, onSelect: () => undefined })).toBe(false);
  });
});

describe('dropped images', () => {
  const data = (uris: string, files: { name: string; path?: string }[] = []) => ({
    getData: (type: string) => (type === 'text/uri-list' ? uris : ''),
    files: files as unknown as FileList,
  });
  it('takes the first image among the dropped file addresses', async () => {
    const { droppedImagePath } = await import('../../src/screens/library/LibraryScreen');
    expect(droppedImagePath(data('file:///home/d/brief.pdf\r\nfile:///home/d/My%20Room.JPG'))).toBe('/home/d/My Room.JPG');
    expect(droppedImagePath(data('# comment\nhttps://example.com/a.jpg'))).toBeNull();
    expect(droppedImagePath(data('file:///home/d/brief.pdf'))).toBeNull();
    expect(droppedImagePath(data('', [{ name: 'a.png' }]))).toBeNull();
    expect(droppedImagePath(data('', [{ name: 'a.png', path: '/x/a.png' }]))).toBe('/x/a.png');
    expect(droppedImagePath(null)).toBeNull();
  });
});
