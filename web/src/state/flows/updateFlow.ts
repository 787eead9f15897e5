// The update check at start, and the sidebar's update button: install in the
// app when the shell's updater found the release, open the download page
// otherwise, restart once installed.
import { appVersion } from '../../update/version';
import { errorText } from '../reducers';
import type { UpdateAction } from '../types';
import type { Flow, FlowContext } from './context';

export interface UpdateActions {
  onOpenUpdate(): Promise<void>;
}

export function createUpdateFlow(ws: FlowContext): Flow<UpdateActions> {
  const actions: UpdateActions = {
    async onOpenUpdate() {
      const { updateInfo, updateAction } = ws.state;
      if (!updateInfo || updateAction.phase === 'downloading') return;
      if (updateAction.phase === 'readyToRestart') {
        await ws.deps.restartApplication();
        return;
      }
      if (updateInfo.source === 'manual') {
        const url = updateInfo.artifact.url;
        if (url) await ws.deps.openExternalUrl(url);
        return;
      }
      ws.set({ updateAction: { phase: 'downloading', progressPercent: 0 } });
      try {
        await ws.deps.installUpdate((progress) => {
          const action: UpdateAction = { phase: 'downloading', downloadedBytes: progress.downloadedBytes };
          if (progress.totalBytes !== undefined) action.totalBytes = progress.totalBytes;
          if (progress.percent !== undefined) action.progressPercent = progress.percent;
          ws.set({ updateAction: action });
        });
        ws.set({ updateAction: { phase: 'readyToRestart' } });
      } catch (error) {
        ws.set({ updateAction: { phase: 'failed', errorMessage: errorText(error) } });
      }
    },
  };

  return {
    actions,
    watchers: [
      {
        name: 'updateActionReset',
        inputs: (s) => [s.updateInfo?.latestVersion, s.updateInfo?.source],
        run: () => ws.set({ updateAction: { phase: 'idle' } }),
      },
    ],
    start() {
      ws.deps.checkForUpdate(appVersion).then(
        (info) => {
          if (ws.alive) ws.set({ updateInfo: info });
        },
        () => undefined,
      );
      return () => undefined;
    },
  };
}
