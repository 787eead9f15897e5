// The start-up sequence: once the back end has finished starting, the initial
// state with its time-out (a retry starts it again), then the runtime probe,
// the download status, the first asset page and the recent lists; and the
// first-run wizard opened once for an empty library.
import { builtInModelProfiles, builtInRuntimeProviders, builtInScenarioRoutes } from '../../api/catalogue';
import {
  assetPageSize,
  defaultIndexingSummary,
  defaultProfileId,
  defaultRuntimeProviderId,
  startupTimeoutMs,
} from '../constants';
import { sameValue } from '../equality';
import { applyAssetPage, applyLibraryState, errorText, libraryOf } from '../reducers';
import type { WatchRun } from '../watchers';
import type { Flow, FlowContext } from './context';

export interface StartupActions {
  onRetryInitialState(): void;
}

export function createStartupFlow(ws: FlowContext): Flow<StartupActions> {
  let onboardingAutoOpened = false;

  const runStartup = (run: WatchRun) => {
    ws.set({ initialStateError: null, initialStateLoaded: false });
    // The window shows the page while the back end still sets itself up (a
    // large catalogue takes a while): the opening state stays meanwhile, and
    // the time-out only counts from the moment the back end can answer.
    ws.deps.backendReady().then(() => {
      if (run.isCurrent() && ws.alive) askInitialState(run);
    });
  };

  const askInitialState = (run: WatchRun) => {
    let settled = false;
    const stopTimer = run.setTimeout(() => {
      if (!settled) ws.set({ initialStateError: 'timeout', initialStateLoaded: true });
    }, startupTimeoutMs);
    ws.api.getInitialState().then(
      (initial) => {
        if (!run.isCurrent() || !ws.alive) return;
        settled = true;
        stopTimer();
        ws.set((state) => ({
          initialStateError: null,
          ...applyLibraryState(state, libraryOf(initial)),
          modelProfiles: sameValue(state.modelProfiles, initial.modelProfiles) ? state.modelProfiles : initial.modelProfiles,
          scenarioRoutes: sameValue(state.scenarioRoutes, initial.scenarioRoutes) ? state.scenarioRoutes : initial.scenarioRoutes,
          runtimeProviders: sameValue(state.runtimeProviders, initial.runtimeProviders)
            ? state.runtimeProviders
            : initial.runtimeProviders,
          databaseStatus: sameValue(state.databaseStatus, initial.databaseStatus) ? state.databaseStatus : initial.databaseStatus,
          selectedDefaultProfileId: initial.selectedDefaultProfileId,
          selectedRuntimeProviderId: initial.selectedRuntimeProviderId,
          initialStateLoaded: true,
        }));
        const current = () => run.isCurrent() && ws.alive;
        ws.api.probeModelRuntime().then(
          (status) => {
            if (current()) ws.set({ modelRuntimeStatus: status });
          },
          () => undefined,
        );
        ws.api.getModelDownloadStatus().then(
          (status) => {
            if (current()) ws.set({ modelDownloadStatus: status });
          },
          () => undefined,
        );
        if (initial.indexingSummary.discovered > 0) {
          ws.api.listAssets(assetPageSize, 0).then(
            (page) => {
              if (current()) ws.set((state) => applyAssetPage(state, page, page.length === assetPageSize));
            },
            () => undefined,
          );
        }
        void ws.refreshRecents(current);
      },
      (error: unknown) => {
        if (!run.isCurrent() || !ws.alive) return;
        settled = true;
        stopTimer();
        ws.set({
          initialStateError: errorText(error),
          folders: [],
          indexingSummary: { ...defaultIndexingSummary },
          modelProfiles: builtInModelProfiles,
          scenarioRoutes: builtInScenarioRoutes,
          runtimeProviders: builtInRuntimeProviders,
          databaseStatus: null,
          selectedDefaultProfileId: defaultProfileId,
          selectedRuntimeProviderId: defaultRuntimeProviderId,
          initialStateLoaded: true,
        });
      },
    );
  };

  return {
    actions: {
      onRetryInitialState: () =>
        ws.set((state) => ({
          initialStateError: null,
          initialStateLoaded: false,
          startupAttempt: state.startupAttempt + 1,
        })),
    },
    watchers: [
      {
        name: 'startup',
        inputs: (s) => [s.startupAttempt],
        run: (run) => runStartup(run),
      },
      {
        name: 'onboardingAutoOpen',
        inputs: (s) => [s.initialStateLoaded, s.initialStateError, s.onboardingOpen, s.activeScreen, s.folders.length],
        run: (_run, s) => {
          if (onboardingAutoOpened) return;
          if (!s.initialStateLoaded || s.initialStateError !== null || s.onboardingOpen) return;
          if (s.activeScreen !== 'home' || s.folders.length !== 0) return;
          onboardingAutoOpened = true;
          ws.set({ onboardingOpen: true, onboardingStep: 1 });
        },
      },
    ],
  };
}
