// Searching and browsing: the search bar with image search and its drop zone,
// the virtual grid of asset cards with paging and keys, and the inspector.
import { FolderOpen, Image as ImageIcon, Search, Sparkles, X } from 'lucide-react';
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type DragEvent,
  type KeyboardEvent,
} from 'react';
import { useTranslation } from 'react-i18next';
import { hasImageExtension } from '../../api/imageFiles';
import type { AssetResult } from '../../api/types';
import type { LibraryScreenProps } from '../../state/screenProps';
import { modelReadiness, notReadyTexts } from '../shared/modelStatus';
import { prefersReducedMotion } from '../shared/motion';
import { AssetCard } from './AssetCard';
import { AssetDrawer } from './AssetDrawer';
import { computeGridLayout, loadAheadPx, queryDebounceMs, viewportChanged, type Viewport } from './gridLayout';
import { playSnapshot, reflowMs, takeSnapshot, type CardSnapshot } from './reflow';
import './library.css';

export const arrowScrollPx = 56;
export const pageScrollFraction = 0.85;

// The path of the first dropped image. The page sees paths only as file
// addresses in the URI list (or on a File the engine extends with its path); a
// bare file name is no path, so such a drop is left to the window's own drop
// notification.
export function droppedImagePath(data: Pick<DataTransfer, 'getData' | 'files'> | null): string | null {
  if (!data) return null;
  const paths: string[] = [];
  for (const line of (data.getData('text/uri-list') || '').split(/\r?\n/)) {
    const entry = line.trim();
    if (!entry.toLowerCase().startsWith('file://')) continue;
    try {
      paths.push(decodeURIComponent(new URL(entry).pathname));
    } catch {
      // An address that does not parse names no file.
    }
  }
  for (const file of Array.from(data.files ?? [])) {
    const path = (file as File & { path?: string }).path;
    if (path) paths.push(path);
  }
  return paths.find(hasImageExtension) ?? null;
}

export const LibraryScreen = memo(function LibraryScreen(props: LibraryScreenProps) {
  const { assets, selectedAsset, onSelectAsset, onCloseInspector } = props;

  // Drawer state: the asset whose inspector is mounted and whether it is open.
  const [drawerAsset, setDrawerAsset] = useState<AssetResult | null>(selectedAsset);
  const [drawerOpen, setDrawerOpen] = useState(selectedAsset !== null);
  const closeTimer = useRef<number | null>(null);
  const openFrame = useRef<number | null>(null);
  const pendingSnapshot = useRef<CardSnapshot | null>(null);
  const animations = useRef<Animation[]>([]);
  const resultsRef = useRef<HTMLDivElement | null>(null);
  const drawerAssetRef = useRef(drawerAsset);
  drawerAssetRef.current = drawerAsset;
  const assetsRef = useRef(assets);
  assetsRef.current = assets;

  const cancelPending = () => {
    if (closeTimer.current !== null) window.clearTimeout(closeTimer.current);
    closeTimer.current = null;
    if (openFrame.current !== null) cancelAnimationFrame(openFrame.current);
    openFrame.current = null;
  };

  const selectCard = useCallback(
    (assetId: string) => {
      const opening = drawerAssetRef.current === null;
      if (opening) pendingSnapshot.current = takeSnapshot(resultsRef.current, prefersReducedMotion());
      const found = assetsRef.current.find((a) => a.id === assetId);
      if (found) setDrawerAsset(found);
      cancelPending();
      if (opening) {
        setDrawerOpen(false);
        // Drawn closed first so the drawer moves in.
        openFrame.current = requestAnimationFrame(() => {
          openFrame.current = requestAnimationFrame(() => {
            openFrame.current = null;
            setDrawerOpen(true);
          });
        });
      } else {
        setDrawerOpen(true);
      }
      onSelectAsset(assetId);
    },
    [onSelectAsset],
  );

  const closeDrawer = useCallback(() => {
    cancelPending();
    setDrawerOpen(false);
    closeTimer.current = window.setTimeout(() => {
      closeTimer.current = null;
      pendingSnapshot.current = takeSnapshot(resultsRef.current, prefersReducedMotion());
      onCloseInspector();
      setDrawerAsset(null);
    }, reflowMs);
  }, [onCloseInspector]);

  // The selection moved or was cleared by something else (a search, a removal).
  const selectedId = selectedAsset?.id ?? null;
  useEffect(() => {
    if (selectedAsset) {
      if (closeTimer.current !== null) window.clearTimeout(closeTimer.current);
      closeTimer.current = null;
      setDrawerAsset(selectedAsset);
      if (openFrame.current === null) setDrawerOpen(true);
    } else if (drawerAssetRef.current !== null && closeTimer.current === null) {
      setDrawerOpen(false);
      closeTimer.current = window.setTimeout(() => {
        closeTimer.current = null;
        setDrawerAsset(null);
      }, reflowMs);
    }
    // Only the identity of the selection matters here; its record updates below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectedId]);
  useEffect(() => {
    if (selectedAsset && drawerAssetRef.current?.id === selectedAsset.id) setDrawerAsset(selectedAsset);
  }, [selectedAsset]);

  // After every redraw a pending snapshot is played.
  useLayoutEffect(() => {
    const snapshot = pendingSnapshot.current;
    if (!snapshot) return;
    pendingSnapshot.current = null;
    if (prefersReducedMotion() || !resultsRef.current) return;
    animations.current = playSnapshot(resultsRef.current, snapshot, animations.current);
  });

  // Leaving the screen while a close is still moving finishes the close, so
  // the drawer does not open again when the user comes back.
  const onCloseInspectorRef = useRef(onCloseInspector);
  onCloseInspectorRef.current = onCloseInspector;
  useEffect(
    () => () => {
      const closing = closeTimer.current !== null && drawerAssetRef.current !== null;
      cancelPending();
      animations.current.forEach((animation) => animation.cancel());
      if (closing) onCloseInspectorRef.current();
    },
    [],
  );

  // The search bar's text lives here: the results show a loading block while it trails.
  const [typed, setTyped] = useState(props.query);
  const [composing, setComposing] = useState(false);
  useEffect(() => setTyped(props.query), [props.query]);
  const searchEnabled =
    assets.length > 0 || props.query.trim() !== '' || typed.trim() !== '' || props.imageSearchActive || props.isSearching;
  const showLoading = !composing && (props.isSearching || (searchEnabled && typed !== props.query));
  const bar: SearchBarState = { typed, setTyped, composing, setComposing, searchEnabled, showLoading };

  const classes = ['library-layout'];
  if (drawerAsset) classes.push('inspector-mounted');
  if (drawerAsset && drawerOpen) classes.push('inspector-open');

  return (
    <div className={classes.join(' ')}>
      <div className="library-workspace">
        <SearchPanel {...props} bar={bar} />
        <Results {...props} showLoading={showLoading} resultsRef={resultsRef} onSelect={selectCard} />
      </div>
      {drawerAsset ? (
        <AssetDrawer
          asset={drawerAsset}
          onClose={closeDrawer}
          revealInFolder={props.onRevealAsset}
          copyAssetPath={props.onCopyAssetPath}
        />
      ) : null}
    </div>
  );
});

interface SearchBarState {
  typed: string;
  setTyped(text: string): void;
  composing: boolean;
  setComposing(composing: boolean): void;
  searchEnabled: boolean;
  showLoading: boolean;
}

function SearchPanel({
  bar,
  query,
  isSearching,
  imageSearchActive,
  imageSearchLabel,
  imageDropActive,
  onQueryChange,
  onImageSearch,
  onImageDrop,
  onClearImageSearch,
  modelRuntimeStatus,
  modelDownloadStatus,
}: LibraryScreenProps & { bar: SearchBarState }) {
  const { t } = useTranslation(['library']);
  // Without a ready model the back end answers an image search with the newest
  // assets, not with look-alikes: the chip says so.
  const modelReady = modelReadiness(modelRuntimeStatus, modelDownloadStatus) === 'ready';
  const { typed, setTyped, composing, setComposing, searchEnabled, showLoading } = bar;
  const [dragOver, setDragOver] = useState(false);
  const imageButtonDisabled = !searchEnabled || isSearching;
  const dropHighlight = imageDropActive || dragOver;

  useEffect(() => {
    if (composing || typed === query) return undefined;
    const timer = window.setTimeout(() => onQueryChange(typed), queryDebounceMs);
    return () => window.clearTimeout(timer);
  }, [typed, query, composing, onQueryChange]);

  const barClasses = ['searchbar'];
  if (!searchEnabled) barClasses.push('disabled');
  if (showLoading) barClasses.push('loading');
  if (dropHighlight) barClasses.push('drop-active');

  const onDragOver = (event: DragEvent) => {
    if (imageButtonDisabled) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    setDragOver(true);
  };
  const onDragLeave = (event: DragEvent<HTMLDivElement>) => {
    const next = event.relatedTarget as Node | null;
    if (!next || !event.currentTarget.contains(next)) setDragOver(false);
  };
  const onDrop = (event: DragEvent) => {
    if (imageButtonDisabled) return;
    event.preventDefault();
    setDragOver(false);
    const path = droppedImagePath(event.dataTransfer);
    if (path) void onImageDrop(path);
  };

  return (
    <div className="search-panel">
      <div className={barClasses.join(' ')} onDragOver={onDragOver} onDragEnter={onDragOver} onDragLeave={onDragLeave} onDrop={onDrop}>
        <Search size={18} className="searchbar-icon" aria-hidden="true" />
        <input
          type="search"
          value={typed}
          disabled={!searchEnabled}
          aria-busy={showLoading}
          aria-label={t('library:imageSearchHint')}
          placeholder={searchEnabled ? t('library:placeholders.active') : t('library:placeholders.disabled')}
          onChange={(event) => setTyped(event.target.value)}
          onCompositionStart={() => setComposing(true)}
          onCompositionEnd={(event) => {
            setComposing(false);
            setTyped((event.target as HTMLInputElement).value);
          }}
        />
        {dropHighlight ? <div className="search-drop-hint">{t('library:imageDropHint')}</div> : null}
        <button
          type="button"
          className={imageSearchActive ? 'image-search-button active' : 'image-search-button'}
          title={t('library:imageSearch')}
          aria-label={t('library:imageSearch')}
          disabled={imageButtonDisabled}
          onClick={() => void onImageSearch()}
        >
          <ImageIcon size={18} aria-hidden="true" />
        </button>
      </div>
      <div className="search-progress search-panel-progress" aria-hidden="true">
        {showLoading ? <span /> : null}
      </div>
      {imageSearchActive ? (
        <div className="image-search-chip">
          <ImageIcon size={15} aria-hidden="true" />
          <span>{imageSearchLabel ? t('library:imageSearchReference', { fileName: imageSearchLabel }) : t('library:imageSearch')}</span>
          {modelReady ? null : <span className="image-search-note">{t('library:imageSearchDisabled')}</span>}
          <button type="button" className="chip-clear" title={t('library:imageSearchClear')} aria-label={t('library:imageSearchClear')} onClick={onClearImageSearch}>
            <X size={14} />
          </button>
        </div>
      ) : null}
    </div>
  );
}

interface ResultsProps extends LibraryScreenProps {
  showLoading: boolean;
  resultsRef: React.MutableRefObject<HTMLDivElement | null>;
  onSelect(assetId: string): void;
}

function Results({
  assets,
  hasMoreAssets,
  isLoadingMore,
  showLoading,
  query,
  imageSearchLabel,
  selectedAsset,
  onAddFolders,
  onLoadMoreAssets,
  resultsRef,
  onSelect,
  ...rest
}: ResultsProps) {
  const { t, i18n } = useTranslation(['library', 'common', 'home']);
  const [viewport, setViewport] = useState<Viewport>({ scrollTop: 0, height: 0, width: 0 });
  const viewportRef = useRef(viewport);
  const measureFrame = useRef<number | null>(null);
  const pagingRef = useRef({ hasMoreAssets, isLoadingMore, onLoadMoreAssets });
  pagingRef.current = { hasMoreAssets, isLoadingMore, onLoadMoreAssets };
  const hasAssets = assets.length > 0;

  const measureNow = useCallback(() => {
    const el = resultsRef.current;
    if (!el) return;
    const next = { scrollTop: el.scrollTop, height: el.clientHeight, width: el.clientWidth };
    if (viewportChanged(viewportRef.current, next)) {
      viewportRef.current = next;
      setViewport(next);
    }
  }, [resultsRef]);
  const scheduleMeasure = useCallback(() => {
    if (measureFrame.current !== null) return;
    measureFrame.current = requestAnimationFrame(() => {
      measureFrame.current = null;
      measureNow();
    });
  }, [measureNow]);

  const checkNearEnd = useCallback(() => {
    const el = resultsRef.current;
    const paging = pagingRef.current;
    if (!el || !paging.hasMoreAssets || paging.isLoadingMore) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= loadAheadPx) void paging.onLoadMoreAssets().catch(() => undefined);
  }, [resultsRef]);

  // Measure on first drawing and whenever the container's size changes.
  useEffect(() => {
    if (!hasAssets) return undefined;
    const el = resultsRef.current;
    scheduleMeasure();
    if (!el) return undefined;
    if (typeof ResizeObserver === 'function') {
      const observer = new ResizeObserver(() => scheduleMeasure());
      observer.observe(el);
      return () => observer.disconnect();
    }
    window.addEventListener('resize', scheduleMeasure);
    return () => window.removeEventListener('resize', scheduleMeasure);
  }, [hasAssets, resultsRef, scheduleMeasure]);

  useEffect(
    () => () => {
      if (measureFrame.current !== null) cancelAnimationFrame(measureFrame.current);
    },
    [],
  );

  // A new search starts at the top.
  useEffect(() => {
    const el = resultsRef.current;
    if (!el) return;
    el.scrollTop = 0;
    measureNow();
  }, [query, imageSearchLabel, resultsRef, measureNow]);

  const onScroll = () => {
    scheduleMeasure();
    checkNearEnd();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const el = event.currentTarget;
    let target: number | null = null;
    let relative = false;
    switch (event.key) {
      case 'Home':
        target = 0;
        break;
      case 'End':
        target = el.scrollHeight;
        break;
      case 'ArrowDown':
        target = arrowScrollPx;
        relative = true;
        break;
      case 'ArrowUp':
        target = -arrowScrollPx;
        relative = true;
        break;
      case 'PageDown':
        target = el.clientHeight * pageScrollFraction;
        relative = true;
        break;
      case 'PageUp':
        target = -el.clientHeight * pageScrollFraction;
        relative = true;
        break;
      default:
        return;
    }
    // Keys typed on a card (Space, Enter) belong to the card; these scroll the grid.
    event.preventDefault();
    const max = Math.max(0, el.scrollHeight - el.clientHeight);
    if (relative) {
      if (max <= 0) return;
      el.scrollTop = Math.min(max, Math.max(0, el.scrollTop + target));
    } else {
      el.scrollTop = Math.min(max, target);
    }
    measureNow();
    checkNearEnd();
  };

  const layout = useMemo(() => computeGridLayout(viewport, assets), [viewport, assets]);
  const contentHeight = layout.rowCount * layout.pitch;
  void rest;

  // A short list fills itself: ask for more while the content barely overflows.
  // The content's height also moves when the first measurement sets the columns.
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      const el = resultsRef.current;
      const paging = pagingRef.current;
      if (!el || !paging.hasMoreAssets || paging.isLoadingMore) return;
      if (el.scrollHeight - el.clientHeight <= loadAheadPx) void paging.onLoadMoreAssets().catch(() => undefined);
    });
    return () => cancelAnimationFrame(frame);
  }, [assets.length, hasMoreAssets, isLoadingMore, resultsRef, contentHeight]);


  if (!hasAssets) {
    if (showLoading) return <div className="empty-state loading-inline" aria-busy="true" />;
    // A search that found nothing in a catalogue that has files: inviting the
    // user to add folders would be wrong; while the model is not ready, that
    // is what the search lacks, so its status is shown instead, and with the
    // model ready it plainly says that nothing matched.
    const searched = query.trim() !== '' || rest.imageSearchActive;
    const model = notReadyTexts(t, rest.modelRuntimeStatus, rest.modelDownloadStatus, i18n.language);
    if (searched && rest.catalogued > 0 && model.readiness !== 'ready') {
      return (
        <div className="empty-state model-not-ready" data-phase={model.phase}>
          <span className="empty-icon" aria-hidden="true">
            <Sparkles size={34} />
          </span>
          <h2>{model.title}</h2>
          <p>{model.body}</p>
        </div>
      );
    }
    if (searched && rest.catalogued > 0) {
      return (
        <div className="empty-state no-results">
          <span className="empty-icon" aria-hidden="true">
            <Search size={34} />
          </span>
          <h2>{t('library:noResultsTitle')}</h2>
          <p>{t('library:noResultsBody')}</p>
        </div>
      );
    }
    return (
      <div className="empty-state">
        <span className="empty-icon" aria-hidden="true">
          <FolderOpen size={34} />
        </span>
        <h2>{t('library:emptyTitle')}</h2>
        <p>{t('library:emptyBody')}</p>
        <div className="chip-row">
          <button type="button" className="button primary" onClick={onAddFolders}>
            {t('common:addFolders')}
          </button>
          <button type="button" className="button ghost">
            {t('library:importLater')}
          </button>
        </div>
      </div>
    );
  }

  const selectedId = selectedAsset?.id ?? null;
  const style = {
    '--virtual-columns': String(layout.columnCount),
    '--virtual-row-height': `${layout.rowHeight}px`,
  } as React.CSSProperties;
  return (
    <div
      className="library-results"
      ref={resultsRef}
      tabIndex={0}
      onScroll={onScroll}
      onKeyDown={onKeyDown}
      onPointerEnter={(event) => event.currentTarget.focus({ preventScroll: true })}
    >
      <div className="asset-virtual-grid" style={style} data-columns={layout.columnCount} data-rows={layout.rowCount}>
        {layout.topSpacerHeight > 0 ? <div className="asset-virtual-spacer" style={{ height: layout.topSpacerHeight }} /> : null}
        {layout.rows.map((row) => (
          <div key={row.rowIndex} className="asset-virtual-row" data-row={row.rowIndex}>
            {row.assets.map((asset) => (
              <AssetCard key={asset.id} asset={asset} selected={asset.id === selectedId} onSelect={onSelect} />
            ))}
          </div>
        ))}
        {layout.bottomSpacerHeight > 0 ? <div className="asset-virtual-spacer" style={{ height: layout.bottomSpacerHeight }} /> : null}
      </div>
      <div className={isLoadingMore ? 'library-load-more loading' : 'library-load-more'} aria-busy={isLoadingMore}>
        <span className="spinner" aria-hidden="true" />
      </div>
    </div>
  );
}
