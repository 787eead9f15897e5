import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { Icon, iconDrawings } from '../../src/screens/shared/icons';
import { updateButtonTexts, WorkspaceShell } from '../../src/components/shell/WorkspaceShell';
import { AppRoot } from '../../src/components/AppRoot';
import { Workspace } from '../../src/components/Workspace';
import { sampleDownloadStatus, sampleRuntimeStatus } from '../../src/api/sampleData';
import { i18n } from '../../src/i18n';
import type { UpdateAction } from '../../src/state/types';
import type { UpdateInfo } from '../../src/update/updater';
import { removeBridge } from '../support/fakeBridge';
import { defaultAnswers, deferred, MemoryStorage } from '../state/harness';
import { createFakeShell } from '../support/fakeBridge';

beforeAll(async () => {
  await i18n.changeLanguage('en-US');
});

afterEach(() => {
  cleanup();
  removeBridge();
});

const native: UpdateInfo = { source: 'native', currentVersion: '0.1.11', latestVersion: '0.2.0', notes: '', releasedAt: '' };
const manualInfo = { ...native, source: 'manual' } as unknown as UpdateInfo;
const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options);

function frame(props: Partial<Parameters<typeof WorkspaceShell>[0]> = {}) {
  const onScreenChange = vi.fn();
  const onAddFolders = vi.fn();
  render(
    <WorkspaceShell
      activeScreen="home"
      onScreenChange={onScreenChange}
      onAddFolders={onAddFolders}
      hasFolders={false}
      updateAction={{ phase: 'idle' }}
      updateInfo={null}
      {...props}
    >
      <p>screen body</p>
    </WorkspaceShell>,
  );
  return { onScreenChange, onAddFolders };
}

describe('window frame', () => {
  it('draws the three navigation buttons, marks the active one and reports clicks', () => {
    const { onScreenChange } = frame({ activeScreen: 'library' });
    const nav = screen.getByRole('navigation', { name: 'Main navigation' });
    const buttons = nav.querySelectorAll('button.nav-button');
    expect([...buttons].map((b) => b.textContent)).toEqual(['Home', 'Library', 'Settings']);
    expect(buttons[1].classList.contains('active')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(onScreenChange).toHaveBeenCalledWith('settings');
  });

  it('shows no top bar on the home screen, titles elsewhere, and the add-folders button on the library only', () => {
    frame({ activeScreen: 'home' });
    expect(document.querySelector('.topbar')).toBeNull();
    expect(document.querySelector('.home-main')).not.toBeNull();
    cleanup();
    const { onAddFolders } = frame({ activeScreen: 'library' });
    expect(screen.getByRole('heading', { name: 'Library' })).toBeTruthy();
    expect(screen.getByText('Add folders before search becomes available.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add local folder' }));
    expect(onAddFolders).toHaveBeenCalledTimes(1);
    cleanup();
    frame({ activeScreen: 'settings' });
    expect(screen.getByText('AI search, local library, and data.')).toBeTruthy();
    expect(document.querySelector('.topbar-actions')).toBeNull();
  });

  it('asks for folders under the library title only while there is none', () => {
    frame({ activeScreen: 'library', hasFolders: true });
    expect(screen.getByText('Browse and search the images in your folders.')).toBeTruthy();
    expect(screen.queryByText('Add folders before search becomes available.')).toBeNull();
    cleanup();
    frame({ activeScreen: 'settings', hasFolders: true });
    expect(screen.getByText('AI search, local library, and data.')).toBeTruthy();
  });

  it('has no update button without a newer release', () => {
    frame();
    expect(document.querySelector('.sidebar-update')).toBeNull();
    expect(screen.getByText('Library running normally')).toBeTruthy();
  });

  it('disables the update button while downloading and calls the update action otherwise', () => {
    const onOpenUpdate = vi.fn();
    frame({ updateInfo: native, updateAction: { phase: 'downloading' }, onOpenUpdate });
    const button = document.querySelector<HTMLButtonElement>('.sidebar-update')!;
    expect(button.disabled).toBe(true);
    expect(button.textContent).toContain('Preparing download');
    cleanup();
    frame({ updateInfo: native, onOpenUpdate });
    fireEvent.click(document.querySelector('.sidebar-update')!);
    expect(onOpenUpdate).toHaveBeenCalledTimes(1);
  });

  it('words the update button by phase and source', () => {
    const cases: [UpdateAction, UpdateInfo, string, string, string | undefined][] = [
      [{ phase: 'downloading' }, native, 'Updating', 'Preparing download', undefined],
      [{ phase: 'downloading', progressPercent: 0 }, native, 'Updating', 'Downloaded 0%', undefined],
      [{ phase: 'downloading', progressPercent: 42 }, native, 'Updating', 'Downloaded 42%', undefined],
      [{ phase: 'readyToRestart' }, native, 'Restart to update', 'Click to restart Quorvel', undefined],
      [{ phase: 'failed', errorMessage: 'bad signature' }, native, 'Update failed', 'bad signature', 'bad signature'],
      [{ phase: 'failed' }, native, 'Update failed', 'Click to retry', 'Click to retry'],
      [{ phase: 'idle' }, native, 'Install update', 'Version 0.2.0', undefined],
      [{ phase: 'idle' }, manualInfo, 'Update available', 'Version 0.2.0', undefined],
    ];
    for (const [action, info, title, detail, tooltip] of cases) {
      expect(updateButtonTexts(action, info, t)).toEqual(tooltip === undefined ? { title, detail } : { title, detail, tooltip });
    }
  });
});

describe('icons', () => {
  it('has the twenty named drawings', () => {
    expect(Object.keys(iconDrawings).sort()).toEqual(
      [
        'alert', 'checkCircle', 'chevronRight', 'clock', 'collections', 'eye', 'feedback', 'home', 'homeFilled', 'indexing',
        'indexingFilled', 'library', 'libraryFilled', 'plusSquare', 'search', 'settings', 'settingsFilled', 'star', 'sync',
        'collectionsFilled',
      ].sort(),
    );
  });

  it('is hidden from assistive technology unless labelled', () => {
    render(
      <>
        <Icon name="star" />
        <Icon name="alert" label="Warning" className="big" />
      </>,
    );
    expect(screen.getByRole('img', { name: 'Warning' }).className).toBe('svg-icon big');
    expect(document.querySelectorAll('[aria-hidden="true"].svg-icon')).toHaveLength(1);
  });
});

describe('workspace component', () => {
  it('loads the state, shows the screens through the frame and stops its subscription on unmount', async () => {
    const shell = createFakeShell();
    shell.install();
    defaultAnswers(shell);
    const { unmount } = render(
      <Workspace
        deps={{
          storage: () => new MemoryStorage(),
          checkForUpdate: async () => null,
          visibility: { isVisible: () => true, onVisible: () => () => undefined },
        }}
      />,
    );
    await waitFor(() => expect(document.querySelector('[data-stat="folders"] strong')?.textContent).toBe('4'));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Library' }));
    });
    await waitFor(() => expect(document.querySelectorAll('.library-results .asset-card')).toHaveLength(6));
    expect(shell.bridge.listenerCount('indexing://progress')).toBe(1);
    unmount();
    expect(shell.bridge.listenerCount('indexing://progress')).toBe(0);
  });

  it('starts the download of a missing model once, from one place', async () => {
    const shell = createFakeShell();
    shell.install();
    defaultAnswers(shell);
    // The back end answers a start only once it has the model's manifest; until
    // then its status still reads idle, which any second starter would take
    // for a download nobody has started.
    const answer = deferred<void>();
    let started = false;
    shell.answers.set('models_probe_runtime', { ...sampleRuntimeStatus(), available: false, status: 'model_files_missing' });
    shell.answers.set('models_get_download_status', () => ({ ...sampleDownloadStatus(), status: started ? 'queued' : 'idle' }));
    shell.answers.set('models_start_download', async () => {
      await answer.promise;
      started = true;
      return { ...sampleDownloadStatus(), status: 'queued' };
    });
    const starts = () => shell.calls.filter((call) => call.cmd === 'models_start_download').length;
    render(<AppRoot />);
    // The idle status on the home screen: the page has seen it and started.
    await waitFor(() => {
      expect(document.querySelector('.home-readiness-card[data-phase="missing"]')).not.toBeNull();
      expect(starts()).toBeGreaterThan(0);
    });
    answer.resolve();
    await waitFor(() => expect(document.querySelector('.home-readiness-card[data-phase="queued"]')).not.toBeNull());
    expect(starts()).toBe(1);
  });
});
