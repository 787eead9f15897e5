import { describe, expect, test } from 'vitest';
import { isReleaseManifest, pickUpdateArtifact } from '../../src/update/manifest';
import { allArtifacts, artifact, manifest, platforms } from './fixtures';

describe('pickUpdateArtifact', () => {
  const pick = (m: ReturnType<typeof manifest>, p: keyof typeof platforms) => pickUpdateArtifact(m, platforms[p])?.id ?? null;

  test.each([
    ['windows', allArtifacts, 'windows-x64'],
    ['macIntel', allArtifacts, 'macos-x64'],
    ['macArm', allArtifacts, 'macos-arm64'],
    ['macArm', [...allArtifacts, artifact('macos-universal', 'macos', 'universal')], 'macos-universal'],
    ['linux', allArtifacts, 'linux-x64'],
    ['linuxArm', allArtifacts, 'linux-arm64'],
    ['linuxArm', [artifact('windows-x64', 'windows', 'x64'), artifact('linux-x64', 'linux', 'x64')], 'linux-x64'],
    ['unknown', allArtifacts, 'windows-x64'],
  ] as const)('%s picks from %#', (platform, artifacts, expected) => {
    expect(pick(manifest('1.0.0', [...artifacts]), platform)).toBe(expected);
  });

  test('a Windows manifest without "windows-x64" offers another Windows artifact', () => {
    const other = artifact('windows-arm64', 'windows', 'arm64');
    expect(pick(manifest('1.0.0', [artifact('linux-x64', 'linux', 'x64'), other]), 'windows')).toBe('windows-arm64');
  });

  test('a Linux machine is never offered another platform’s installer', () => {
    const noLinux = manifest('1.0.0', [artifact('windows-x64', 'windows', 'x64'), artifact('macos-x64', 'macos', 'x64')], 'windows-x64');
    expect(pick(noLinux, 'linux')).toBeNull();
  });

  test('an unknown platform takes the fallback id, else the first artifact, else none', () => {
    expect(pick(manifest('1.0.0', [...allArtifacts], 'macos-arm64'), 'unknown')).toBe('macos-arm64');
    expect(pick(manifest('1.0.0', [...allArtifacts], 'missing'), 'unknown')).toBe('windows-x64');
    expect(pick(manifest('1.0.0', []), 'unknown')).toBeNull();
    expect(pick(manifest('1.0.0', [artifact('macos-x64', 'macos', 'x64')]), 'windows')).toBeNull();
  });
});

describe('isReleaseManifest', () => {
  const good = manifest('0.2.0', [...allArtifacts]);
  const without = (key: string) => {
    const copy = structuredClone(good) as unknown as Record<string, unknown>;
    delete copy[key];
    return copy;
  };
  const withArtifact = (change: Record<string, unknown>) => ({ ...good, artifacts: [{ ...good.artifacts[0], ...change }] });

  test('a complete manifest with extra keys is valid', () => {
    expect(isReleaseManifest({ ...good, notes: 'x', platforms: {} })).toBe(true);
  });

  test.each([
    ['not an object', 'text'],
    ['null', null],
    ['an array', [good]],
    ['no version', without('version')],
    ['no fallback id', without('fallbackArtifactId')],
    ['artifacts not a list', { ...good, artifacts: {} }],
    ['a version that is a number', { ...good, version: 2 }],
    ['an artifact without sha256', withArtifact({ sha256: undefined })],
    ['an artifact with a text size', withArtifact({ sizeBytes: '1000' })],
    ['an artifact of an unknown platform', withArtifact({ platform: 'beos' })],
    ['an artifact of an unknown arch', withArtifact({ arch: 'ppc' })],
    ['an artifact with a numeric id', withArtifact({ id: 3 })],
  ])('invalid: %s', (_name, value) => {
    expect(isReleaseManifest(value)).toBe(false);
  });
});
