import type { SettingsScreenProps } from '../../state/screenProps';

// Placeholder until the settings screen is built.
export function SettingsScreen(props: SettingsScreenProps) {
  return <section className="screen-placeholder" data-screen="settings" data-folder-count={props.folders.length} />;
}
