import type { LibraryScreenProps } from '../../state/screenProps';

// Placeholder until the library screen is built.
export function LibraryScreen(props: LibraryScreenProps) {
  return <section className="screen-placeholder" data-screen="library" data-asset-count={props.assets.length} />;
}
