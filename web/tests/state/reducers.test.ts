import { afterEach, describe, expect, it, vi } from 'vitest';
import type { IndexingSummary } from '../../src/api/types';
import { createInitialWorkspaceState } from '../../src/state/initialState';
import { applyAssetPage, applyEmbeddingCounts, applyLibraryState, mergeAssetsById } from '../../src/state/reducers';
import { Store } from '../../src/state/store';
import { asset } from './harness';

afterEach(() => {
  vi.restoreAllMocks();
});

describe('list replacements', () => {
  it('an unchanged asset page leaves the list object alone; a changed field or derived address replaces it', () => {
    const state = { ...createInitialWorkspaceState(), assets: [asset('a'), asset('b')] };
    expect(applyAssetPage(state, [asset('a'), asset('b')], false)).toEqual({ hasMoreAssets: false });
    expect(applyAssetPage(state, [asset('a'), asset('b', { thumbnailUrl: 'quorvel-image://localhost/t.jpg' })], false).assets).toHaveLength(2);
    expect(applyAssetPage(state, [asset('a'), asset('b', { tags: ['x'] })], true)).toMatchObject({ hasMoreAssets: true });
  });

  it('drops later duplicates of an id', () => {
    const state = createInitialWorkspaceState();
    const patch = applyAssetPage(state, [asset('a', { fileName: 'first' }), asset('b'), asset('a', { fileName: 'second' })], false);
    expect(patch.assets!.map((a) => a.fileName)).toEqual(['first', 'b.jpg']);
  });

  it('merges by id, answering the current list itself when nothing is new', () => {
    const current = [asset('a'), asset('b')];
    expect(mergeAssetsById(current, [asset('b'), asset('a')])).toBe(current);
    expect(mergeAssetsById(current, [asset('c'), asset('a'), asset('c'), asset('d')]).map((a) => a.id)).toEqual(['a', 'b', 'c', 'd']);
  });

  it('compares the summary paused flag as a truth value', () => {
    const state = createInitialWorkspaceState();
    const looseFlag = { ...state.indexingSummary, isPaused: 0 as unknown as boolean };
    expect(applyLibraryState(state, { sourceFolders: [], indexingSummary: looseFlag })).toEqual({});
    expect(applyLibraryState(state, { sourceFolders: [], indexingSummary: { ...state.indexingSummary, pending: 1 } })).toHaveProperty('indexingSummary');
  });

  it('a store patch of identical values notifies nobody', () => {
    const store = new Store(createInitialWorkspaceState());
    const listener = vi.fn();
    store.subscribe(listener);
    const state = store.state;
    store.set({ query: '', assets: state.assets });
    expect(listener).not.toHaveBeenCalled();
    expect(store.state).toBe(state);
    store.set({ query: 'x' });
    expect(listener).toHaveBeenCalledTimes(1);
  });
});

describe('embedding counts', () => {
  const summary: IndexingSummary = { discovered: 10, thumbnails: 0, indexed: 2, pending: 5, errors: 0, priorityStrategy: '', isPaused: false, errorAssets: 0 };

  it('adds only what goes past the seen counters, and pending never drops below zero', () => {
    const seen = { completed: 0, failed: 0 };
    let s = applyEmbeddingCounts(summary, seen, 3, 1);
    expect(s).toMatchObject({ indexed: 5, errors: 1, pending: 1 });
    s = applyEmbeddingCounts(s, seen, 2, 0);
    expect(s).toMatchObject({ indexed: 5, errors: 1, pending: 1 });
    expect(seen).toEqual({ completed: 3, failed: 1 });
    s = applyEmbeddingCounts(s, seen, 9, 1);
    expect(s).toMatchObject({ indexed: 11, pending: 0 });
    expect(applyEmbeddingCounts(s, seen, 9, 1)).toBe(s);
  });
});
