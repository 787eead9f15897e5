import type { WorkspaceShellProps } from '../../state/screenProps';

// Frame placeholder; replaced by the sidebar and top bar.
export function WorkspaceShell({ children }: WorkspaceShellProps) {
  return <main className="app-window">{children}</main>;
}
