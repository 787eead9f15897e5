import { afterEach, expect, test } from 'vitest';
import type { QuorvelBridge } from '../../src/api/bridge';
import { eventNames, subscribeAppEvents } from '../../src/api/events';
import type { IndexingEvent } from '../../src/api/types';
import { createFakeShell, removeBridge } from '../support/fakeBridge';

afterEach(removeBridge);

const channels = ['indexing://progress', 'indexing://error', 'library://changed', 'models://download'];

test('outside the shell the subscription is a no-op', async () => {
  const stop = await subscribeAppEvents(() => {
    throw new Error('never called');
  });
  expect(() => stop()).not.toThrow();
});

test('one handler receives the payload of every event on the four channels, until stopped', async () => {
  const shell = createFakeShell();
  shell.install();
  const received: IndexingEvent[] = [];
  const stop = await subscribeAppEvents((event) => received.push(event));
  for (const channel of channels) expect(shell.bridge.listenerCount(channel)).toBe(1);
  expect(shell.bridge.listenerCount(eventNames.modelProfileChanged)).toBe(0);

  const progress: IndexingEvent = { type: 'scan_progress', discovered: 5, totalDiscovered: 9, libraryId: 'l1' };
  const error: IndexingEvent = { type: 'job_error', jobId: 'scan', assetId: null, error: 'boom' };
  shell.bridge.__emit('indexing://progress', progress);
  shell.bridge.__emit('indexing://error', error);
  shell.bridge.__emit('settings://model-profile-changed', { type: 'model_route_changed' });
  shell.bridge.__emit('library://changed', { sourceFolders: [] });
  shell.bridge.__emit('models://download', { type: 'model_download_progress', status: { status: 'ready' } });
  expect(received).toEqual([progress, error, { sourceFolders: [] }, { type: 'model_download_progress', status: { status: 'ready' } }]);

  stop();
  for (const channel of channels) expect(shell.bridge.listenerCount(channel)).toBe(0);
  shell.bridge.__emit('indexing://progress', progress);
  expect(received).toHaveLength(4);
});

test('the stop function ignores listeners that fail to stop, synchronously or not', async () => {
  let stopped = 0;
  const bridge: QuorvelBridge = {
    invoke: async () => null,
    listen: async (channel) => () => {
      stopped++;
      if (channel === 'indexing://error') throw new Error('already gone');
      if (channel === 'models://download') return Promise.reject(new Error('async failure')) as unknown as void;
    },
  };
  window.__QUORVEL_BRIDGE__ = bridge;
  const stop = await subscribeAppEvents(() => undefined);
  expect(() => stop()).not.toThrow();
  expect(stopped).toBe(4);
});

test('a failed registration fails the whole subscription and removes the listeners already registered', async () => {
  const shell = createFakeShell();
  const registered: string[] = [];
  window.__QUORVEL_BRIDGE__ = {
    invoke: shell.bridge.invoke,
    listen: async (channel, handler) => {
      if (channel === 'library://changed') throw new Error('listen refused');
      registered.push(channel);
      return shell.bridge.listen(channel, handler);
    },
  };
  await expect(subscribeAppEvents(() => undefined)).rejects.toThrow('listen refused');
  expect(registered.length).toBeGreaterThan(0);
  for (const channel of channels) expect(shell.bridge.listenerCount(channel)).toBe(0);
});
