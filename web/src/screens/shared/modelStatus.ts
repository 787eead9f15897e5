// Model readiness as the home and settings screens both describe it.
import type { TFunction } from 'i18next';
import type { ModelDownloadStatus, ModelRuntimeStatus } from '../../api/types';
import { countText, type Lookup } from '../../i18n';
import { isDownloadActiveStatus } from '../../state/constants';

export type ModelReadiness = 'checking' | 'ready' | 'downloading' | 'failed' | 'missing';
export const modelPhases = ['checking', 'ready', 'queued', 'downloading', 'verifying', 'installing', 'failed', 'missing'] as const;
export type ModelPhase = (typeof modelPhases)[number];

export function modelReadiness(runtime: ModelRuntimeStatus | null, download: ModelDownloadStatus | null): ModelReadiness {
  if (!runtime) return 'checking';
  if (runtime.available || download?.status === 'ready') return 'ready';
  if (isDownloadActiveStatus(download?.status)) return 'downloading';
  if (download?.status === 'failed') return 'failed';
  return 'missing';
}

export function modelReadinessPhase(readiness: ModelReadiness, download: ModelDownloadStatus | null): ModelPhase {
  if (readiness !== 'downloading') return readiness;
  const status = download?.status;
  if (status === 'queued' || status === 'verifying' || status === 'installing') return status;
  return 'downloading';
}

export function downloadPercent(download: ModelDownloadStatus | null): number {
  if (!download || !download.totalBytes) return 0;
  return Math.min(100, Math.round((download.downloadedBytes / download.totalBytes) * 100));
}

const byteUnits = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatByteSize(bytes: number, locale: string): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < byteUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const number = new Intl.NumberFormat(locale, { maximumFractionDigits: unit === 0 ? 0 : 1 }).format(value);
  return `${number} ${byteUnits[unit]}`;
}

export function downloadBytesLabel(download: ModelDownloadStatus | null, locale: string): string {
  if (!download) return formatByteSize(0, locale);
  const done = formatByteSize(download.downloadedBytes, locale);
  return download.totalBytes ? `${done} / ${formatByteSize(download.totalBytes, locale)}` : done;
}

// The key (below the namespace's modelStatus) and values of the line naming the file in work.
export function downloadFileLine(phase: ModelPhase, download: ModelDownloadStatus | null): { key: string; file?: string } {
  const file = download?.currentFile ?? null;
  if (phase === 'verifying' && file) return { key: 'modelStatus.verifyingFile', file };
  if (phase === 'installing') return { key: 'modelStatus.installing' };
  if (file) return { key: 'modelStatus.currentFile', file };
  return { key: 'modelStatus.preparing' };
}

export function missingFileCount(runtime: ModelRuntimeStatus | null): number {
  return runtime ? runtime.missingFiles.length : 0;
}

export function numberFormat(locale: string): (value: number) => string {
  const format = new Intl.NumberFormat(locale);
  return (value) => format.format(value);
}

// A model that is not ready, as the home screen's readiness card words it: the
// heading and the phase's body, with the missing-file count grouped for the language.
export function notReadyTexts(
  t: TFunction,
  runtime: ModelRuntimeStatus | null,
  download: ModelDownloadStatus | null,
  language: string,
): { readiness: ModelReadiness; phase: ModelPhase; title: string; body: string } {
  const readiness = modelReadiness(runtime, download);
  const phase = modelReadinessPhase(readiness, download);
  const title =
    readiness === 'failed'
      ? t('home:readiness.modelFailedTitle')
      : phase === 'verifying'
        ? t('home:readiness.modelVerifyingTitle')
        : phase === 'installing'
          ? t('home:readiness.modelInstallingTitle')
          : isDownloadActiveStatus(download?.status)
            ? t('home:readiness.modelDownloadingTitle')
            : t('home:readiness.modelPreparingTitle');
  const body = modelBody(t, 'home', phase, { missing: missingFileCount(runtime), percent: downloadPercent(download), reason: download?.reason ?? runtime?.reason ?? '' }, language);
  return { readiness, phase, title, body };
}

// The phase's body on either screen: only the missing model's names a count,
// with its plural forms.
export function modelBody(
  t: Lookup,
  ns: 'home' | 'settings',
  phase: ModelPhase,
  values: { missing: number; percent: number; reason: string },
  language: string,
): string {
  if (phase === 'missing') return countText(t, `${ns}:modelStatus.missingBody`, values.missing, language);
  return t(`${ns}:modelStatus.${phase}Body`, { percent: values.percent, reason: values.reason });
}
