// The asset grid's scrolling: the container's measured viewport (and from it
// the rows drawn), the next page asked for as the list nears its end or while
// a short list does not fill the view, the scroll keys, and the return to the
// top for a new search.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MutableRefObject } from 'react';
import type { LibraryScreenProps } from '../../state/screenProps';
import { arrowScrollPx, computeGridLayout, loadAheadPx, pageScrollFraction, viewportChanged, type Viewport, type VirtualGridLayout } from './gridLayout';

// A change of `query` or `imageSearchLabel` is a new search.
export interface AssetGridInput extends Pick<LibraryScreenProps, 'assets' | 'hasMoreAssets' | 'isLoadingMore' | 'onLoadMoreAssets' | 'query' | 'imageSearchLabel'> {
  resultsRef: MutableRefObject<HTMLDivElement | null>;
}

export interface GridScrolling {
  layout: VirtualGridLayout;
  onScroll(): void;
  onKeyDown(event: KeyboardEvent<HTMLDivElement>): void;
}

export function useAssetGrid({ assets, hasMoreAssets, isLoadingMore, onLoadMoreAssets, query, imageSearchLabel, resultsRef }: AssetGridInput): GridScrolling {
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

  // The next page, when the content left beyond what `remaining` measures is
  // within loadAheadPx and no page is on its way.
  const loadMoreWithin = useCallback(
    (remaining: (el: HTMLDivElement) => number) => {
      const el = resultsRef.current;
      const paging = pagingRef.current;
      if (!el || !paging.hasMoreAssets || paging.isLoadingMore) return;
      if (remaining(el) <= loadAheadPx) void paging.onLoadMoreAssets().catch(() => undefined);
    },
    [resultsRef],
  );
  const checkNearEnd = useCallback(() => loadMoreWithin((el) => el.scrollHeight - el.scrollTop - el.clientHeight), [loadMoreWithin]);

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

  // A short list fills itself: ask for more while the content barely overflows.
  // The content's height also moves when the first measurement sets the columns.
  useEffect(() => {
    const frame = requestAnimationFrame(() => loadMoreWithin((el) => el.scrollHeight - el.clientHeight));
    return () => cancelAnimationFrame(frame);
  }, [assets.length, hasMoreAssets, isLoadingMore, loadMoreWithin, contentHeight]);

  return { layout, onScroll, onKeyDown };
}
