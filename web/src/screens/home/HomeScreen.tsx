import type { HomeScreenProps } from '../../state/screenProps';

// Placeholder until the home screen is built; it only shows that the workspace reaches it.
export function HomeScreen(props: HomeScreenProps) {
  return <section className="screen-placeholder" data-screen="home" data-folder-count={props.folderCount} />;
}
