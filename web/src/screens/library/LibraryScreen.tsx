// Searching and browsing: the search bar with image search and its drop zone,
// the results (the grid of asset cards or the empty states), and the inspector
// with its reflow of the grid.
import { Image as ImageIcon, Search, X } from 'lucide-react';
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type DragEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { hasImageExtension } from '../../api/imageFiles';
import type { AssetResult } from '../../api/types';
import type { LibraryScreenProps } from '../../state/screenProps';
import { modelReadiness } from '../shared/modelStatus';
import { prefersReducedMotion } from '../shared/motion';
import { AssetDrawer } from './AssetDrawer';
import { AssetGrid } from './AssetGrid';
import { EmptyResults } from './EmptyResults';
import { queryDebounceMs } from './gridLayout';
import { playSnapshot, reflowMs, takeSnapshot, type CardSnapshot } from './reflow';
import { useAssetGrid } from './useAssetGrid';
import './library.css';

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

// The grid's scrolling lives here, above both views, so its measured viewport
// outlasts a moment without assets (a new search on its way).
function Results(props: ResultsProps) {
  const { assets, isLoadingMore, selectedAsset, resultsRef, onSelect } = props;
  const grid = useAssetGrid(props);
  if (assets.length === 0) return <EmptyResults {...props} />;
  return <AssetGrid {...grid} selectedId={selectedAsset?.id ?? null} isLoadingMore={isLoadingMore} resultsRef={resultsRef} onSelect={onSelect} />;
}
