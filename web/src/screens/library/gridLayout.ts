// Which rows of the asset grid exist as elements: the rows in view plus a few
// above and below; spacers stand in for the rest so the scroll height is right.
import type { AssetResult } from '../../api/types';

export const cardMinWidth = 190;
export const gridGap = 12;
export const cardTextHeight = 112;
export const containerPadding = 10;
export const overscanRows = 3;
export const loadAheadPx = 720;
// What the arrow keys and Page Up / Page Down scroll the grid by.
export const arrowScrollPx = 56;
export const pageScrollFraction = 0.85;
export const queryDebounceMs = 240;

export interface Viewport {
  scrollTop: number;
  height: number;
  width: number;
}

export interface GridRow {
  rowIndex: number;
  assets: AssetResult[];
}

export interface VirtualGridLayout {
  columnCount: number;
  cardWidth: number;
  rowHeight: number;
  pitch: number;
  rowCount: number;
  firstRow: number;
  endRow: number;
  rows: GridRow[];
  topSpacerHeight: number;
  bottomSpacerHeight: number;
}

export function computeGridLayout(viewport: Viewport, assets: readonly AssetResult[]): VirtualGridLayout {
  const width = Math.max(0, viewport.width - containerPadding);
  const columnCount = width <= 0 ? 1 : Math.max(1, Math.floor((width + gridGap) / (cardMinWidth + gridGap)));
  const cardWidth = Math.max(cardMinWidth, (width - gridGap * (columnCount - 1)) / columnCount);
  const rowHeight = Math.round(Math.max(220, cardWidth / 1.25 + cardTextHeight));
  const pitch = rowHeight + gridGap;
  const rowCount = Math.ceil(assets.length / columnCount);
  const firstRow = Math.max(0, Math.floor(viewport.scrollTop / pitch) - overscanRows);
  const rowsToDraw = Math.ceil(Math.max(viewport.height, pitch) / pitch) + overscanRows * 2;
  const endRow = Math.min(rowCount, firstRow + rowsToDraw);
  const rows: GridRow[] = [];
  for (let rowIndex = firstRow; rowIndex < endRow; rowIndex += 1) {
    rows.push({ rowIndex, assets: assets.slice(rowIndex * columnCount, rowIndex * columnCount + columnCount) });
  }
  return {
    columnCount,
    cardWidth,
    rowHeight,
    pitch,
    rowCount,
    firstRow,
    endRow,
    rows,
    topSpacerHeight: firstRow * pitch,
    bottomSpacerHeight: Math.max(0, (rowCount - endRow) * pitch),
  };
}

export function viewportChanged(a: Viewport, b: Viewport): boolean {
  return Math.abs(a.scrollTop - b.scrollTop) >= 1 || Math.abs(a.height - b.height) >= 1 || Math.abs(a.width - b.width) >= 1;
}

const swatches: Record<string, [string, string]> = {
  chair: ['#e5cfb7', '#a57d5f'],
  marble: ['#f2f4f3', '#b8bdc1'],
  room: ['#e6d8c8', '#bca992'],
  lamp: ['#f5ead2', '#d2a84d'],
  wood: ['#c18856', '#65371b'],
  rug: ['#e8dfd4', '#998a78'],
};

// The picture drawn for an asset whose thumbnail is missing or failed.
export function kindSwatch(kind: string): string {
  const pair = swatches[kind];
  return pair ? `linear-gradient(135deg, ${pair[0]}, ${pair[1]})` : '#f3f6fa';
}
