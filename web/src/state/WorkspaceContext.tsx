// The React side of the workspace: one controller per mounted Workspace, its
// state read through useSyncExternalStore, its actions called directly.
import { createContext, useContext, useDeferredValue, useEffect, useState, useSyncExternalStore, type ReactNode } from 'react';
import type { WorkspaceDeps } from './deps';
import type { WorkspaceState } from './types';
import { WorkspaceController, type WorkspaceActions } from './workspace';

const WorkspaceContext = createContext<WorkspaceController | null>(null);

// Creates the controller and starts it while mounted; a remount (strict mode
// does one) gets a fresh controller, so no timer or subscription is shared.
export function useWorkspaceController(deps?: Partial<WorkspaceDeps>): WorkspaceController {
  const [controller, setController] = useState(() => new WorkspaceController(deps));
  useEffect(() => {
    if (controller.isDisposed) {
      setController(new WorkspaceController(deps));
      return undefined;
    }
    controller.start();
    return () => controller.dispose();
    // The dependencies are fixed for the life of the component.
  }, [controller]); // eslint-disable-line react-hooks/exhaustive-deps
  return controller;
}

export function WorkspaceProvider({ controller, children }: { controller: WorkspaceController; children: ReactNode }) {
  return <WorkspaceContext.Provider value={controller}>{children}</WorkspaceContext.Provider>;
}

export function useWorkspaceControllerFromContext(): WorkspaceController {
  const controller = useContext(WorkspaceContext);
  if (!controller) throw new Error('useWorkspace is used outside a WorkspaceProvider.');
  return controller;
}

export function useWorkspaceState(controller: WorkspaceController): WorkspaceState {
  return useSyncExternalStore(
    (listener) => controller.store.subscribe(listener),
    () => controller.store.state,
    () => controller.store.state,
  );
}

export interface WorkspaceView {
  state: WorkspaceState;
  // The asset list as drawn: it trails `state.assets` while React applies a
  // large replacement in the background, so typing and scrolling stay responsive.
  assets: WorkspaceState['assets'];
  assetsPending: boolean;
  actions: WorkspaceActions;
}

export function useWorkspace(): WorkspaceView {
  const controller = useWorkspaceControllerFromContext();
  const state = useWorkspaceState(controller);
  const assets = useDeferredValue(state.assets);
  return { state, assets, assetsPending: assets !== state.assets, actions: controller.actions };
}
