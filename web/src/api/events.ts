import { getBridge, type Unlisten } from './bridge';
import type { IndexingEvent } from './types';

export const eventNames = {
  indexingProgress: 'indexing://progress',
  indexingError: 'indexing://error',
  libraryChanged: 'library://changed',
  modelProfileChanged: 'settings://model-profile-changed',
  modelDownload: 'models://download',
} as const;

// The profile-change channel is part of the vocabulary but not listened to.
const subscribedChannels = [
  eventNames.indexingProgress,
  eventNames.indexingError,
  eventNames.libraryChanged,
  eventNames.modelDownload,
];

function stopQuietly(stop: Unlisten): void {
  try {
    const result: unknown = stop();
    if (result instanceof Promise) result.catch(() => undefined);
  } catch {
    // A listener that cannot be stopped is already gone for our purposes.
  }
}

// Registers one handler on the four channels and resolves once all four are in
// place. A failed registration fails the whole subscription and removes the
// listeners that did get registered, so no half-subscription is left behind.
export async function subscribeAppEvents(handler: (event: IndexingEvent) => void): Promise<Unlisten> {
  const bridge = getBridge();
  if (!bridge) return () => undefined;
  const forward = (payload: unknown) => handler(payload as IndexingEvent);
  const results = await Promise.allSettled(
    subscribedChannels.map(async (channel) => await bridge.listen(channel, forward)),
  );
  const stops = results.flatMap((r) => (r.status === 'fulfilled' ? [r.value] : []));
  const failure = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
  if (failure) {
    stops.forEach(stopQuietly);
    throw failure.reason;
  }
  return () => stops.forEach(stopQuietly);
}
