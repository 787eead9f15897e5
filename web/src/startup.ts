import { isInsideShell } from './api/bridge';

export type PageKind = 'app' | 'public';

export interface PageLocation {
  pathname: string;
  search: string;
  hash: string;
}

// Inside the shell the window opens "/index.html"; the app lives at "/app", so
// the address is replaced (no reload) keeping query and fragment.
export function routePage(
  location: PageLocation,
  replace: (url: string) => void,
  insideShell: boolean = isInsideShell(),
): PageKind {
  let path = location.pathname;
  if (insideShell && (path === '/' || path === '/index.html')) {
    replace(`/app${location.search}${location.hash}`);
    path = '/app';
  }
  return path === '/app' || path.startsWith('/app/') ? 'app' : 'public';
}
