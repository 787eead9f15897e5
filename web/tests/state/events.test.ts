import { describe, expect, it } from 'vitest';
import type { IndexingSummary } from '../../src/api/types';
import type { WorkspaceState } from '../../src/state/types';
import { assets, createHarness, loadedInitialState, type Harness, useHarnesses } from './harness';

let h: Harness | null = null;

useHarnesses();

const summary = (over: Partial<IndexingSummary> = {}): IndexingSummary => ({
  discovered: 100,
  thumbnails: 10,
  indexed: 40,
  pending: 60,
  errors: 0,
  priorityStrategy: 'Recent projects first',
  isPaused: false,
  errorAssets: 0,
  ...over,
});

// A loaded workspace whose background refresh is held back (its answers never
// arrive), so the folded events are all that changes the summary.
async function loaded(over: Partial<IndexingSummary> = {}, folderStatus?: string): Promise<Harness> {
  const initial = loadedInitialState({ indexingSummary: summary(over) });
  if (folderStatus !== undefined) initial.sourceFolders = initial.sourceFolders.map((f) => ({ ...f, status: folderStatus }));
  const harness = createHarness({
    answers: (shell) => shell.answers.set('app_get_initial_state', initial),
  });
  harness.ws.start();
  await harness.settle();
  harness.shell.answers.set('app_get_initial_state', () => new Promise(() => undefined));
  return harness;
}

function changes(harness: Harness): WorkspaceState[] {
  const list: WorkspaceState[] = [];
  harness.ws.store.subscribe((state) => list.push(state));
  return list;
}

describe('event folding', () => {
  it('three job errors within 250 ms raise the errors by 3 in one change and fetch the error list once', async () => {
    h = await loaded();
    const seen = changes(h);
    const listsBefore = h.calls('errors_list').length;
    for (let i = 0; i < 3; i++) h.emit({ type: 'job_error', jobId: 'scan', assetId: null, error: 'boom' });
    await h.settle(249);
    expect(h.ws.state.indexingSummary.errors).toBe(0);
    await h.settle(1);
    expect(h.ws.state.indexingSummary.errors).toBe(3);
    expect(seen.filter((state) => state.indexingSummary.errors > 0).map((s) => s.indexingSummary.errors)[0]).toBe(3);
    await h.settle(250);
    expect(h.calls('errors_list').length - listsBefore).toBe(1);
  });

  it('keeps the latest scan progress per library and marks its folder indexing; an unknown library leaves the folders but raises the summary; a scan after a pause ends the pause', async () => {
    // Idle after a pause: every folder ready, the summary paused.
    h = await loaded({ discovered: 100, indexed: 40, errors: 0, pending: 60, isPaused: true }, 'ready');
    expect(h.ws.state.indexingSummary.isPaused).toBe(true);
    expect(h.ws.state.folders.find((f) => f.id === 'projects')?.status).toBe('ready');
    const folders = h.ws.state.folders;
    h.emit({ type: 'scan_progress', libraryId: 'elsewhere', discovered: 5, totalDiscovered: 150 });
    await h.settle(250);
    expect(h.ws.state.folders).toBe(folders);
    // The 5 files found in the unknown library, each waiting.
    expect(h.ws.state.indexingSummary).toMatchObject({ discovered: 105, pending: 65, isPaused: false });

    h.emit({ type: 'scan_progress', libraryId: 'projects', discovered: 42_500, totalDiscovered: 160 });
    h.emit({ type: 'scan_progress', libraryId: 'projects', discovered: 1_234_567, totalDiscovered: 170 });
    await h.settle(250);
    const projects = h.ws.state.folders.find((f) => f.id === 'projects')!;
    expect(projects).toMatchObject({ discovered: 1_234_567, sizeLabel: '1,234,567 files', status: 'indexing' });
    expect(h.ws.state.folders.filter((f) => f.id !== 'projects').every((f) => f.status === 'ready')).toBe(true);
    // Projects held 42,182 files: the rest are new.
    expect(h.ws.state.indexingSummary.discovered).toBe(105 + 1_234_567 - 42_182);
  });

  // A pass reports the files of the libraries it scans; the summary counts
  // the whole library. The estimate must not read one as the other.
  it.each([
    // A library of 3,150 files scanned beside one of 3,000 (1,100 indexed):
    // the pass total read as the library's gave 3,150 found and 2,050 waiting,
    // then the scan's end brought 6,150 and 5,050 (35 % fell to 17 %).
    ['a library added beside another', { discovered: 3_000, indexed: 1_100, pending: 1_900 }, 0, { discovered: 6_150, pending: 5_050 }],
    // A rescan of the one library finding its 3,150 files again: 150 failed
    // and 1,000 ignored assets wait for nothing, so nothing comes to wait
    // (the failures were taken off the pass total instead: 1,000 waiting).
    ['a rescan of a known library', { discovered: 3_150, indexed: 2_000, pending: 0, errors: 150 }, 3_150, { discovered: 3_150, pending: 0 }],
  ] as [string, Partial<IndexingSummary>, number, Partial<IndexingSummary>][])(
    'scan progress adds the files beyond what each library held: %s',
    async (_case, before, held, expected) => {
      h = await loaded(before, 'ready');
      h.ws.set((state) => ({ folders: state.folders.map((f) => ({ ...f, discovered: f.id === 'projects' ? held : 3_000 })) }));
      h.emit({ type: 'scan_progress', libraryId: 'projects', discovered: 2_000, totalDiscovered: 2_000 });
      await h.settle(250);
      h.emit({ type: 'scan_progress', libraryId: 'projects', discovered: 3_150, totalDiscovered: 3_150 });
      await h.settle(250);
      expect(h.ws.state.indexingSummary).toMatchObject(expected);
    },
  );

  it('a thumbnail stage adds its counts to what the library held when it started, stage after stage', async () => {
    // Nothing waits for an embedding, so no run starts beside the stages.
    h = await loaded({ discovered: 6_150, thumbnails: 0, indexed: 6_150, pending: 0, errors: 0 }, 'ready');
    const stage = (completed: number, failed: number) => h!.emit({ type: 'thumbnail_progress', completed, failed });
    stage(3_000, 0);
    await h.settle(250);
    expect(h.ws.state.indexingSummary).toMatchObject({ thumbnails: 3_000, errors: 0 });
    // The first stage ends; the next one makes the other library's thumbnails.
    h.emit({ type: 'scan_completed', sourceFolders: h.ws.state.folders, indexingSummary: summary({ discovered: 6_150, thumbnails: 3_000, indexed: 6_150, pending: 0 }) });
    stage(21, 4);
    await h.settle(250);
    expect(h.ws.state.indexingSummary).toMatchObject({ thumbnails: 3_021, errors: 4 });
    stage(1_000, 50);
    await h.settle(250);
    expect(h.ws.state.indexingSummary).toMatchObject({ thumbnails: 4_000, errors: 50 });
    h.emit({ type: 'scan_completed', sourceFolders: h.ws.state.folders, indexingSummary: summary({ discovered: 6_150, thumbnails: 6_000, indexed: 6_150, pending: 0, errors: 150 }) });
    expect(h.ws.state.indexingSummary).toMatchObject({ thumbnails: 6_000, errors: 150 });
  });

  it('adds each embedding completion and failure once, whatever the order of the reports', async () => {
    h = await loaded({ indexed: 40, pending: 60, errors: 0 });
    const progress = (completed: number, failed: number) =>
      h!.emit({ type: 'embedding_progress', attempted: completed + failed, completed, failed, skipped: 0, searchable: completed, modelProfileId: null });
    progress(10, 1);
    await h.settle(250);
    expect(h.ws.state.indexingSummary).toMatchObject({ indexed: 50, errors: 1, pending: 49 });
    expect(h.ws.state.embeddingBusy).toBe(true);
    expect(h.ws.state.embeddingRun).toMatchObject({ status: 'running', completed: 10, modelProfileId: null });
    progress(10, 1);
    progress(8, 1);
    await h.settle(250);
    expect(h.ws.state.indexingSummary).toMatchObject({ indexed: 50, errors: 1, pending: 49 });
    progress(15, 1);
    await h.settle(250);
    expect(h.ws.state.indexingSummary).toMatchObject({ indexed: 55, errors: 1, pending: 44 });
  });

  it('a download notice is applied at once, outside the batch', async () => {
    h = await loaded();
    h.emit({
      type: 'model_download_progress',
      status: {
        profileId: 'siglip2_base',
        status: 'downloading',
        reason: null,
        manifestUrl: '',
        modelAssetsDir: '',
        downloadedBytes: 10,
        totalBytes: 100,
        filesCompleted: 0,
        filesTotal: 3,
        currentFile: 'a.onnx',
      },
    });
    expect(h.ws.state.modelDownloadStatus?.downloadedBytes).toBe(10);
  });

  it('any other event flushes the batch first, then applies itself', async () => {
    h = await loaded({ isPaused: false });
    h.emit({ type: 'job_error', jobId: 'thumbnail', assetId: null, error: 'x' });
    h.emit({ type: 'scan_status_changed', status: 'paused', isPaused: true });
    expect(h.ws.state.indexingSummary).toMatchObject({ errors: 1, isPaused: true });
    expect(h.ws.state.folders.find((f) => f.id === 'projects')?.status).toBe('paused');
    expect(h.ws.state.folders.find((f) => f.id === 'materials')?.status).toBe('queued');
  });

  it('scan completion leaves image search, applies the library and lists assets again', async () => {
    h = await loaded();
    h.ws.set({ imageSearchPath: '/x/ref.jpg' });
    const lists = h.calls('library_list_assets').length;
    h.emit({ type: 'scan_completed', sourceFolders: [], indexingSummary: summary({ discovered: 7 }) });
    expect(h.ws.state.imageSearchPath).toBeNull();
    expect(h.ws.state.folders).toEqual([]);
    await h.settle();
    expect(h.calls('library_list_assets').length).toBeGreaterThan(lists);
  });

  it.each(['scan_completed', 'embedding_completed'] as const)(
    '%s arriving while a text search is shown runs the search again instead of showing the plain listing',
    async (type) => {
      h = await loaded({ discovered: 100 });
      const initial = loadedInitialState({ indexingSummary: summary({ discovered: 100 }) });
      h.shell.answers.set('app_get_initial_state', initial);
      h.shell.answers.set('library_list_assets', assets('list', 120));
      let round = 0;
      h.shell.answers.set('search_text', (args: object) => {
        const { options } = args as { options: { semanticMode: string } };
        return options.semanticMode === 'lexical' ? assets(`kw${round}-`, 3) : [];
      });
      h.ws.actions.onQueryChange('marble');
      await h.settle();
      expect(h.ws.state.assets.map((a) => a.id)).toEqual(['kw0-0', 'kw0-1', 'kw0-2']);

      round = 1;
      if (type === 'scan_completed') {
        h.emit({ type, sourceFolders: initial.sourceFolders, indexingSummary: summary({ discovered: 100 }) });
      } else {
        h.emit({
          type,
          summary: { attempted: 1, completed: 1, failed: 0, skipped: 0, modelProfileId: 'siglip2_base', status: 'completed', reason: null },
        });
      }
      await h.settle();
      expect(h.ws.state.committedQuery).toBe('marble');
      expect(h.ws.state.assets.map((a) => a.id)).toEqual(['kw1-0', 'kw1-1', 'kw1-2']);
      expect(h.ws.state.isSearching).toBe(false);
    },
  );

  it('a scan completion while the plain listing is shown lists the assets again', async () => {
    h = await loaded({ discovered: 100 });
    h.shell.answers.set('library_list_assets', assets('fresh', 4));
    h.emit({ type: 'scan_completed', sourceFolders: [], indexingSummary: summary({ discovered: 100 }) });
    await h.settle();
    expect(h.ws.state.assets.map((a) => a.id)).toEqual(['fresh0', 'fresh1', 'fresh2', 'fresh3']);
    expect(h.calls('search_text')).toHaveLength(0);
  });

  it.each(['scan_completed', 'embedding_completed'] as const)(
    '%s leaves a list the user paged beyond its first page in place, listing or text search',
    async (type) => {
      h = await loaded({ discovered: 400 });
      h.shell.answers.set('app_get_initial_state', loadedInitialState({ indexingSummary: summary({ discovered: 400 }) }));
      const page = (prefix: string) => (args: object) => {
        const { offset } = args as { offset: number };
        return assets(prefix, offset === 0 ? 120 : 30, offset);
      };
      h.shell.answers.set('library_list_assets', page('list'));
      h.shell.answers.set('search_text', (args: object) =>
        (args as { options: { semanticMode: string } }).options.semanticMode === 'lexical' ? page('kw')(args) : [],
      );
      const complete = () =>
        type === 'scan_completed'
          ? h!.emit({ type, sourceFolders: h!.ws.state.folders, indexingSummary: summary({ discovered: 400 }) })
          : h!.emit({
              type,
              summary: { attempted: 1, completed: 1, failed: 0, skipped: 0, modelProfileId: 'siglip2_base', status: 'completed', reason: null },
            });

      // The sample listing of the start is short: a count change lists the pages above.
      h.ws.set((state) => ({ indexingSummary: { ...state.indexingSummary, discovered: 401 } }));
      for (const query of ['', 'marble']) {
        if (query !== '') h.ws.actions.onQueryChange(query);
        await h.settle();
        await h.ws.actions.onLoadMoreAssets();
        const shown = h.ws.state.assets.map((a) => a.id);
        expect(shown).toHaveLength(150);
        const asked = h.calls('library_list_assets').length + h.calls('search_text').length;
        complete();
        await h.settle();
        expect(h.ws.state.assets.map((a) => a.id)).toEqual(shown);
        expect(h.calls('library_list_assets').length + h.calls('search_text').length).toBe(asked);
        expect(h.ws.state).toMatchObject({ committedQuery: query, isSearching: false });
      }
    },
  );

  it('embedding completion ends the busy state and reloads library and runtime', async () => {
    h = await loaded();
    h.ws.set({ embeddingBusy: true });
    h.shell.answers.set('app_get_initial_state', loadedInitialState({ sourceFolders: [] }));
    h.emit({
      type: 'embedding_completed',
      summary: { attempted: 3, completed: 3, failed: 0, skipped: 0, modelProfileId: 'siglip2_base', status: 'completed', reason: null },
    });
    expect(h.ws.state.embeddingBusy).toBe(false);
    expect(h.ws.state.embeddingRun?.status).toBe('completed');
    await h.settle();
    expect(h.ws.state.folders).toEqual([]);
  });

  it('a status event keeps the run counters and takes the busy flag from the status word', async () => {
    h = await loaded();
    h.emit({ type: 'embedding_status_changed', status: 'paused', isPaused: true });
    expect(h.ws.state.embeddingRun).toEqual({ attempted: 0, completed: 0, failed: 0, skipped: 0, modelProfileId: null, status: 'paused', reason: null });
    expect(h.ws.state.embeddingBusy).toBe(true);
    h.emit({ type: 'embedding_status_changed', status: 'cancelled', isPaused: false });
    expect(h.ws.state.embeddingBusy).toBe(false);
  });

  it('drops events after the workspace is gone and stops listening', async () => {
    h = await loaded();
    h.ws.dispose();
    expect(h.shell.bridge.listenerCount('indexing://progress')).toBe(0);
    const before = h.ws.state;
    h.ws.handleEvent({ type: 'job_error', jobId: 'scan', assetId: null, error: 'x' });
    await h.settle(1000);
    expect(h.ws.state).toBe(before);
  });
});
