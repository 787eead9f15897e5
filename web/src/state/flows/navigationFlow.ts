// Moving between screens and through the add-folders wizard.
import { selectedFolderCount } from '../reducers';
import type { OnboardingStep, Screen, WorkspaceState } from '../types';
import type { Flow, FlowContext } from './context';
import type { FolderActions } from './folderFlow';

export interface NavigationActions {
  onScreenChange(screen: Screen): void;
  onGoToLibrary(): void;
  onGoToIndexing(): void;
  // Every add-folders control goes through the wizard.
  onAddFolders(): void;
  onIndexingOptionsChange(options: WorkspaceState['indexingOptions']): void;
  onBack(): void;
  onClose(): void;
  onNext(): Promise<void>;
}

// The wizard's Next chooses folders on its first step and adds them on its last.
export function createNavigationFlow(
  ws: FlowContext,
  folders: Pick<FolderActions, 'onAddFolder' | 'finishOnboarding'>,
): Flow<NavigationActions> {
  return {
    actions: {
      onScreenChange: (screen) => ws.set({ activeScreen: screen }),
      onGoToLibrary: () => ws.set({ activeScreen: 'library' }),
      onGoToIndexing: () => ws.set({ activeScreen: 'settings' }),
      onAddFolders: () => ws.set({ newLibraryIds: [], onboardingStep: 1, onboardingOpen: true }),
      onIndexingOptionsChange: (options) => ws.set({ indexingOptions: options }),
      onBack: () => ws.set((state) => ({ onboardingStep: Math.max(1, state.onboardingStep - 1) as OnboardingStep })),
      onClose: () => ws.set({ onboardingOpen: false }),
      onNext: async () => {
        const state = ws.state;
        const count = selectedFolderCount(state.folders);
        if (state.onboardingStep === 1 && count === 0) {
          await folders.onAddFolder();
          return;
        }
        if (state.onboardingStep < 3) {
          ws.set({ onboardingStep: (state.onboardingStep + 1) as OnboardingStep });
          return;
        }
        if (count !== 0) await folders.finishOnboarding();
      },
    },
  };
}
