import { Workspace } from './Workspace';

// What the page renders at its desktop route.
export function AppRoot() {
  return <Workspace />;
}
