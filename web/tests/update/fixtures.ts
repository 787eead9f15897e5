import type { ReleaseArtifact, ReleaseManifest } from '../../src/update/manifest';

export function artifact(id: string, platform: ReleaseArtifact['platform'], arch: ReleaseArtifact['arch']): ReleaseArtifact {
  return {
    id,
    platform,
    arch,
    label: id,
    detail: `${platform} ${arch}`,
    fileName: `quorvel-${id}.bin`,
    url: `https://releases.example/${id}`,
    sizeBytes: 1000,
    sha256: 'ab'.repeat(32),
  };
}

export function manifest(version: string, artifacts: ReleaseArtifact[], fallbackArtifactId = 'windows-x64'): ReleaseManifest {
  return {
    productName: 'Quorvel',
    version,
    releasedAt: '2026-12-01',
    releaseBaseUrl: 'https://releases.example/',
    fallbackArtifactId,
    artifacts,
  };
}

export const allArtifacts = [
  artifact('windows-x64', 'windows', 'x64'),
  artifact('macos-x64', 'macos', 'x64'),
  artifact('macos-arm64', 'macos', 'arm64'),
  artifact('linux-x64', 'linux', 'x64'),
  artifact('linux-arm64', 'linux', 'arm64'),
];

export const platforms = {
  windows: { platform: 'Win32', userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)' },
  macIntel: { platform: 'MacIntel', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)' },
  macArm: { platform: 'Mac', userAgent: 'Mozilla/5.0 (Macintosh; Mac OS X 14_0)' },
  linux: { platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' },
  linuxArm: { platform: 'Linux aarch64', userAgent: 'Mozilla/5.0 (X11; Linux aarch64)' },
  unknown: { platform: '', userAgent: 'SomethingElse/1.0' },
};
