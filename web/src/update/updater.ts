// Once per start: is there a newer release? The shell's updater answers first;
// when it cannot, the page reads the release description itself and offers a
// download link instead of an in-app install.
import { isInsideShell } from '../api/bridge';
import { shellListen, shellUpdateCheck, shellUpdateClose, shellUpdateInstall, type NativeUpdateHandle, type UpdaterProgressEvent } from '../api/shell';
import {
  currentPlatformInfo,
  isReleaseManifest,
  pickUpdateArtifact,
  releaseManifestUrl,
  type PlatformInfo,
  type ReleaseArtifact,
  type ReleaseManifest,
} from './manifest';
import { compareVersions } from './version';

export const updaterCheckTimeoutMs = 10_000;
export const directReadTimeoutMs = 5_000;

export type UpdateInfo =
  | { source: 'native'; currentVersion: string; latestVersion: string; notes: string; releasedAt: string }
  | { source: 'manual'; currentVersion: string; latestVersion: string; artifact: ReleaseArtifact; manifest: ReleaseManifest };

export interface InstallProgress {
  downloadedBytes: number;
  totalBytes?: number;
  percent?: number;
}

export interface UpdateCheckDeps {
  fetch: typeof fetch;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (id: unknown) => void;
  platform: PlatformInfo;
}

function defaultDeps(): UpdateCheckDeps {
  return {
    fetch: (...args) => fetch(...args),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
    platform: currentPlatformInfo(),
  };
}

let pendingNativeUpdate: NativeUpdateHandle | null = null;

export function hasPendingNativeUpdate(): boolean {
  return pendingNativeUpdate !== null;
}

// The shell bounds its own check by the time-out it is given; the page stops
// waiting a little later in case the shell never answers at all.
async function nativeCheck(deps: UpdateCheckDeps): Promise<NativeUpdateHandle | null> {
  let timer: unknown;
  const deadline = new Promise<never>((_, reject) => {
    timer = deps.setTimeout(() => reject(new Error('update check timed out')), updaterCheckTimeoutMs + 2_000);
  });
  try {
    return await Promise.race([shellUpdateCheck(updaterCheckTimeoutMs), deadline]);
  } finally {
    deps.clearTimeout(timer);
  }
}

async function manualCheck(currentVersion: string, deps: UpdateCheckDeps): Promise<UpdateInfo | null> {
  const controller = new AbortController();
  const timer = deps.setTimeout(() => controller.abort(), directReadTimeoutMs);
  try {
    const response = await deps.fetch(releaseManifestUrl, {
      cache: 'no-store',
      headers: { Accept: 'application/json' },
      signal: controller.signal,
    });
    if (!response.ok) return null;
    const body: unknown = await response.json();
    if (!isReleaseManifest(body)) return null;
    if (compareVersions(body.version, currentVersion) <= 0) return null;
    const artifact = pickUpdateArtifact(body, deps.platform);
    if (!artifact) return null;
    return { source: 'manual', currentVersion, latestVersion: body.version, artifact, manifest: body };
  } catch {
    return null;
  } finally {
    deps.clearTimeout(timer);
  }
}

// Never fails: every failure ends in no offer or in the page's own read.
export async function checkForUpdate(currentVersion: string, overrides: Partial<UpdateCheckDeps> = {}): Promise<UpdateInfo | null> {
  const deps = { ...defaultDeps(), ...overrides };
  if (isInsideShell()) {
    try {
      const handle = await nativeCheck(deps);
      pendingNativeUpdate = handle ?? null;
      if (!handle) return null;
      return {
        source: 'native',
        currentVersion: handle.currentVersion || currentVersion,
        latestVersion: handle.version,
        notes: handle.body ?? '',
        releasedAt: handle.date ?? '',
      };
    } catch {
      pendingNativeUpdate = null;
    }
  }
  return manualCheck(currentVersion, deps);
}

export function progressReport(downloadedBytes: number, totalBytes: number | undefined): InstallProgress {
  if (totalBytes === undefined) return { downloadedBytes };
  const report: InstallProgress = { downloadedBytes, totalBytes };
  if (totalBytes > 0) report.percent = Math.min(100, Math.max(0, Math.round((downloadedBytes / totalBytes) * 100)));
  return report;
}

let installRun = 0;

export async function installNativeUpdate(onProgress: (progress: InstallProgress) => void): Promise<void> {
  const handle = pendingNativeUpdate;
  if (!handle) throw new Error('No in-app update is available.');
  let downloaded = 0;
  let total: number | undefined;
  const channel = `updater://progress/${handle.rid}/${++installRun}`;
  const stop = await shellListen(channel, (payload) => {
    const event = payload as UpdaterProgressEvent;
    switch (event.event) {
      case 'Started':
        downloaded = 0;
        total = event.data.contentLength ?? undefined;
        break;
      case 'Progress':
        downloaded += event.data.chunkLength;
        break;
      case 'Finished':
        downloaded = total ?? downloaded;
        break;
      default:
        return;
    }
    onProgress(progressReport(downloaded, total));
  });
  try {
    await shellUpdateInstall(handle.rid, channel);
  } finally {
    try {
      stop();
    } catch {
      // The channel is private to this install; a failed removal leaks nothing that fires again.
    }
  }
  try {
    await shellUpdateClose(handle.rid);
  } catch {
    // The update is installed; a handle the shell cannot release does not matter.
  }
  if (pendingNativeUpdate === handle) pendingNativeUpdate = null;
}

export function resetUpdateStateForTests(): void {
  pendingNativeUpdate = null;
}
