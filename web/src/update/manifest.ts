// The release description as the page reads it. One document serves both the
// shell's updater (its "version", "notes", "pub_date", "platforms") and the
// page (the fields below); other keys are ignored.

export const releaseManifestUrl = 'https://releases.zendrith.ai/desktop/latest.json';

export type ArtifactPlatform = 'windows' | 'macos' | 'linux';

export interface ReleaseArtifact {
  // The choice looks for "windows-x64", "macos-universal", "macos-x64",
  // "macos-arm64", "linux-x64" and "linux-arm64"; other ids are allowed so a
  // new kind of download does not hide every offer.
  id: string;
  platform: ArtifactPlatform;
  arch: 'x64' | 'arm64' | 'universal';
  label: string;
  detail: string;
  fileName: string;
  url: string;
  sizeBytes: number;
  sha256: string;
}

export interface ReleaseManifest {
  productName: string;
  version: string;
  releasedAt: string;
  releaseBaseUrl: string;
  fallbackArtifactId: string;
  artifacts: ReleaseArtifact[];
}

const platforms = new Set(['windows', 'macos', 'linux']);
const arches = new Set(['x64', 'arm64', 'universal']);

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isText(value: unknown): value is string {
  return typeof value === 'string';
}

export function isReleaseArtifact(value: unknown): value is ReleaseArtifact {
  if (!isRecord(value)) return false;
  return (
    isText(value.id) &&
    isText(value.platform) &&
    platforms.has(value.platform) &&
    isText(value.arch) &&
    arches.has(value.arch) &&
    isText(value.label) &&
    isText(value.detail) &&
    isText(value.fileName) &&
    isText(value.url) &&
    typeof value.sizeBytes === 'number' &&
    Number.isFinite(value.sizeBytes) &&
    isText(value.sha256)
  );
}

export function isReleaseManifest(value: unknown): value is ReleaseManifest {
  if (!isRecord(value)) return false;
  return (
    isText(value.productName) &&
    isText(value.version) &&
    isText(value.releasedAt) &&
    isText(value.releaseBaseUrl) &&
    isText(value.fallbackArtifactId) &&
    Array.isArray(value.artifacts) &&
    value.artifacts.every(isReleaseArtifact)
  );
}

export interface PlatformInfo {
  platform: string;
  userAgent: string;
}

export function currentPlatformInfo(): PlatformInfo {
  if (typeof navigator === 'undefined') return { platform: '', userAgent: '' };
  return { platform: navigator.platform ?? '', userAgent: navigator.userAgent ?? '' };
}

export function detectPlatform(info: PlatformInfo): ArtifactPlatform | 'unknown' {
  const platform = info.platform.toLowerCase();
  const agent = info.userAgent.toLowerCase();
  if (platform.includes('win') || agent.includes('windows')) return 'windows';
  if (platform.includes('mac') || agent.includes('mac os')) return 'macos';
  if (platform.includes('linux') || agent.includes('linux')) return 'linux';
  return 'unknown';
}

function linuxArch(info: PlatformInfo): 'x64' | 'arm64' {
  const text = `${info.platform} ${info.userAgent}`.toLowerCase();
  return text.includes('aarch64') || text.includes('arm64') ? 'arm64' : 'x64';
}

// Which download to offer on this machine. On Linux only a Linux artifact is
// offered: the generic fallback would hand a Windows or macOS installer to a
// machine that cannot run it.
export function pickUpdateArtifact(manifest: ReleaseManifest, info: PlatformInfo = currentPlatformInfo()): ReleaseArtifact | undefined {
  const artifacts = manifest.artifacts;
  const byId = (id: string) => artifacts.find((a) => a.id === id);
  const firstOf = (platform: ArtifactPlatform) => artifacts.find((a) => a.platform === platform);
  switch (detectPlatform(info)) {
    case 'windows':
      return byId('windows-x64') ?? firstOf('windows');
    case 'macos': {
      const arch = info.userAgent.includes('Intel') ? 'x64' : 'arm64';
      return byId('macos-universal') ?? byId(`macos-${arch}`) ?? firstOf('macos');
    }
    case 'linux':
      return byId(`linux-${linuxArch(info)}`) ?? firstOf('linux');
    default:
      return byId(manifest.fallbackArtifactId) ?? artifacts[0];
  }
}
