import { describe, expect, it } from 'vitest';
import type { AssetResult, ModelDownloadStatus, ModelRuntimeStatus } from '../../src/api/types';
import { computeGridLayout } from '../../src/screens/library/gridLayout';
import {
  downloadBytesLabel,
  downloadPercent,
  formatByteSize,
  modelReadiness,
  modelReadinessPhase,
} from '../../src/screens/shared/modelStatus';
import { parseSizeLabel, shortenPathLabel } from '../../src/screens/shared/paths';
import { countAtStep, planCount } from '../../src/screens/shared/useAnimatedCount';

function assets(n: number): AssetResult[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `a${i}`, fileName: `f${i}.jpg`, kind: 'room', tags: [], matchScore: null, path: `/x/f${i}.jpg`,
    modelProfileId: 'p', thumbnailPath: null,
  }));
}

function download(patch: Partial<ModelDownloadStatus>): ModelDownloadStatus {
  return {
    profileId: 'p', status: 'downloading', reason: null, manifestUrl: '', modelAssetsDir: '', downloadedBytes: 0,
    totalBytes: null, filesCompleted: 0, filesTotal: 0, currentFile: null, ...patch,
  };
}

function runtime(available: boolean): ModelRuntimeStatus {
  return {
    selectedProfileId: 'p', modelName: 'm', runtimeProviderId: 'cpu', modelAssetsDir: '', available, status: '',
    reason: '', embeddingDim: null, requiredFiles: [], missingFiles: available ? [] : ['a.onnx'],
  };
}

describe('virtual grid layout', () => {
  it.each([
    [1000, 4, 238.5, 303],
    [200, 1, 190, 264],
    [0, 1, 190, 264],
    [5, 1, 190, 264],
  ])('a container %i px wide has %i columns of %f px, rows %i px', (width, columns, cardWidth, rowHeight) => {
    const layout = computeGridLayout({ scrollTop: 0, height: 800, width }, assets(10));
    expect(layout.columnCount).toBe(columns);
    expect(layout.cardWidth).toBeCloseTo(cardWidth, 5);
    expect(layout.rowHeight).toBe(rowHeight);
    expect(layout.pitch).toBe(rowHeight + 12);
  });

  it('draws only the rows in view with three rows of overscan and spacers for the rest', () => {
    const top = computeGridLayout({ scrollTop: 0, height: 800, width: 1000 }, assets(120));
    expect(top.rows.map((r) => r.rowIndex)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8]);
    expect(top.rows.flatMap((r) => r.assets)).toHaveLength(36);
    expect(top.topSpacerHeight).toBe(0);
    expect(top.bottomSpacerHeight).toBe(21 * 315);

    const list = assets(100_000);
    const deep = computeGridLayout({ scrollTop: 315 * 10_000 + 100, height: 800, width: 1000 }, list);
    expect(deep.firstRow).toBe(9997);
    expect(deep.rows[0].assets[0].id).toBe('a39988');
    expect(deep.rows.flatMap((r) => r.assets).length).toBeLessThan(200);
    expect(deep.topSpacerHeight + deep.rows.length * deep.pitch + deep.bottomSpacerHeight).toBe(25_000 * 315);

    const end = computeGridLayout({ scrollTop: 10_000_000, height: 800, width: 1000 }, assets(10));
    expect(end.rows).toEqual([]);
    expect(end.bottomSpacerHeight).toBe(0);
    expect(computeGridLayout({ scrollTop: 0, height: 800, width: 1000 }, assets(7)).rows[1].assets).toHaveLength(3);
  });
});

describe('model status figures', () => {
  it('formats byte sizes in the interface language', () => {
    expect(formatByteSize(1536, 'en-US')).toBe('1.5 KB');
    expect(formatByteSize(1023, 'en-US')).toBe('1,023 B');
    expect(formatByteSize(0, 'en-US')).toBe('0 B');
    expect(formatByteSize(-5, 'en-US')).toBe('0 B');
    expect(formatByteSize(Number.NaN, 'en-US')).toBe('0 B');
    expect(formatByteSize(512 * 1024 * 1024, 'en-US')).toBe('512 MB');
    expect(formatByteSize(3 * 1024 ** 5, 'en-US')).toBe('3,072 TB');
  });

  it('reports the download percent only against a known total and never above 100', () => {
    expect(downloadPercent(download({ downloadedBytes: 512 * 1024 * 1024 }))).toBe(0);
    expect(downloadPercent(download({ downloadedBytes: 50, totalBytes: 0 }))).toBe(0);
    expect(downloadPercent(download({ downloadedBytes: 1, totalBytes: 3 }))).toBe(33);
    expect(downloadPercent(download({ downloadedBytes: 9, totalBytes: 3 }))).toBe(100);
    expect(downloadBytesLabel(download({ downloadedBytes: 512 * 1024 * 1024 }), 'en-US')).toBe('512 MB');
    expect(downloadBytesLabel(download({ downloadedBytes: 1024, totalBytes: 2048 }), 'en-US')).toBe('1 KB / 2 KB');
  });

  it('derives readiness and its phase', () => {
    expect(modelReadiness(null, download({ status: 'ready' }))).toBe('checking');
    expect(modelReadiness(runtime(true), null)).toBe('ready');
    expect(modelReadiness(runtime(false), download({ status: 'ready' }))).toBe('ready');
    expect(modelReadiness(runtime(false), download({ status: 'verifying' }))).toBe('downloading');
    expect(modelReadiness(runtime(false), download({ status: 'failed' }))).toBe('failed');
    expect(modelReadiness(runtime(false), download({ status: 'idle' }))).toBe('missing');
    expect(modelReadinessPhase('downloading', download({ status: 'verifying' }))).toBe('verifying');
    expect(modelReadinessPhase('downloading', download({ status: 'downloading' }))).toBe('downloading');
    expect(modelReadinessPhase('missing', download({ status: 'queued' }))).toBe('missing');
  });
});

describe('animated counters', () => {
  it('moves one unit per step for small jumps', () => {
    expect(planCount(0, 5)).toEqual({ steps: 5, stepMs: 80 });
    expect(planCount(7, 7)).toEqual({ steps: 0, stepMs: 0 });
    expect([1, 2, 3, 4, 5].map((s) => countAtStep(0, 5, s, 5))).toEqual([1, 2, 3, 4, 5]);
  });

  it('bounds the duration of large jumps in both directions', () => {
    for (const [from, to] of [[0, 1000], [0, 50_000], [80_000, 3]]) {
      const plan = planCount(from, to);
      expect(plan.steps * plan.stepMs).toBeLessThanOrEqual(600);
      expect(countAtStep(from, to, plan.steps, plan.steps)).toBe(to);
      const values = Array.from({ length: plan.steps }, (_, i) => countAtStep(from, to, i + 1, plan.steps));
      const sorted = [...values].sort((a, b) => (to > from ? a - b : b - a));
      expect(values).toEqual(sorted);
    }
    const percent = planCount(0, 99, { durationMs: 320 });
    expect(percent.steps * percent.stepMs).toBeLessThanOrEqual(400);
  });
});

describe('labels', () => {
  it('shortens long paths to their last parts', () => {
    expect(shortenPathLabel('/short/path.jpg')).toBe('/short/path.jpg');
    const eighty = '/home/designer/' + 'a'.repeat(30) + '/' + 'b'.repeat(15) + '/' + 'c'.repeat(12) + '/file.jpg';
    expect(eighty.length).toBeGreaterThan(58);
    expect(shortenPathLabel(eighty)).toBe(`.../${'b'.repeat(15)}/${'c'.repeat(12)}/file.jpg`);
    const twoParts = 'C:\\' + 'x'.repeat(70);
    expect(shortenPathLabel(twoParts)).toBe('...' + twoParts.slice(-55));
    expect(shortenPathLabel('a'.repeat(58))).toBe('a'.repeat(58));
  });

  it('reads folder size labels', () => {
    expect(parseSizeLabel('Scanning')).toEqual({ kind: 'scanning' });
    expect(parseSizeLabel('12,480 files')).toEqual({ kind: 'files', count: 12480 });
    expect(parseSizeLabel('1 FILES')).toEqual({ kind: 'files', count: 1 });
    expect(parseSizeLabel('10,000+ files')).toEqual({ kind: 'text', text: '10,000+ files' });
    expect(parseSizeLabel('12  files')).toEqual({ kind: 'text', text: '12  files' });
    expect(parseSizeLabel('128.4 GB')).toEqual({ kind: 'text', text: '128.4 GB' });
    expect(parseSizeLabel('scanning')).toEqual({ kind: 'text', text: 'scanning' });
  });
});
