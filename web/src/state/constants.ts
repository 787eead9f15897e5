import type { AddLibraryOptions, IndexingSummary } from '../api/types';

export const assetPageSize = 120;
export const recentSearchLimit = 6;
export const recentAssetViewLimit = 8;
export const errorListLimit = 100;
export const startupTimeoutMs = 8000;
export const refreshIntervalMs = 8000;
export const eventBatchMs = 250;
export const errorRefreshDelayMs = 250;
export const downloadPollMs = 2000;
export const embeddingAutoStartDelayMs = 300;

export const defaultProfileId = 'siglip2_base';
export const defaultRuntimeProviderId = 'cpu';
export const defaultPriorityStrategy = 'Recent projects first';

export const defaultIndexingOptions: AddLibraryOptions = {
  priorityStrategy: defaultPriorityStrategy,
  skipDuplicates: true,
  ignoreTinyImages: true,
  lowPowerMode: false,
};

export const defaultIndexingSummary: IndexingSummary = {
  discovered: 0,
  thumbnails: 0,
  indexed: 0,
  pending: 0,
  errors: 0,
  priorityStrategy: defaultPriorityStrategy,
  isPaused: false,
  errorAssets: 0,
};

const embeddingBusyStatuses = new Set(['running', 'indexing', 'paused', 'cancelling', 'already_running']);
const downloadActiveStatuses = new Set(['queued', 'downloading', 'verifying', 'installing']);

export function isEmbeddingBusyStatus(status: string | null | undefined): boolean {
  return status != null && embeddingBusyStatuses.has(status);
}

export function isDownloadActiveStatus(status: string | null | undefined): boolean {
  return status != null && downloadActiveStatuses.has(status);
}
