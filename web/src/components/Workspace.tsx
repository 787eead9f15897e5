// The page's one stateful component: it owns the workspace controller and hands
// each screen its data and actions.
import { HomeScreen } from '../screens/home/HomeScreen';
import { LibraryScreen } from '../screens/library/LibraryScreen';
import { SettingsScreen } from '../screens/settings/SettingsScreen';
import type { WorkspaceDeps } from '../state/deps';
import { lastPathSegment } from '../state/recentSearches';
import { anyFolderIndexing } from '../state/reducers';
import { useWorkspace, useWorkspaceController, WorkspaceProvider } from '../state/WorkspaceContext';
import { OnboardingModal } from './onboarding/OnboardingModal';
import { WorkspaceShell } from './shell/WorkspaceShell';

export function Workspace({ deps }: { deps?: Partial<WorkspaceDeps> }) {
  const controller = useWorkspaceController(deps);
  return (
    <WorkspaceProvider controller={controller}>
      <WorkspaceView />
    </WorkspaceProvider>
  );
}

function ActiveScreen() {
  const { state, assets, assetsPending, actions } = useWorkspace();
  switch (state.activeScreen) {
    case 'home':
      return (
        <HomeScreen
          errorItems={state.errorItems}
          folderCount={state.folders.length}
          folders={state.folders}
          initialStateError={state.initialStateError}
          initialStateLoaded={state.initialStateLoaded}
          indexingActive={state.embeddingBusy || anyFolderIndexing(state.folders)}
          indexingSummary={state.indexingSummary}
          modelDownloadStatus={state.modelDownloadStatus}
          modelRuntimeStatus={state.modelRuntimeStatus}
          recentAssets={state.recentAssets}
          recentSearches={state.recentSearches}
          onAddFolders={actions.onAddFolders}
          onGoToLibrary={actions.onGoToLibrary}
          onGoToIndexing={actions.onGoToIndexing}
          onImageSearch={actions.onHomeImageSearch}
          onSearch={actions.onSearch}
          onRetryInitialState={actions.onRetryInitialState}
          onRetryModelDownload={actions.onRetryModelDownload}
        />
      );
    case 'library': {
      const selected = state.selectedAssetId === null ? null : (assets.find((a) => a.id === state.selectedAssetId) ?? null);
      return (
        <LibraryScreen
          assets={assets}
          catalogued={state.indexingSummary.discovered}
          modelDownloadStatus={state.modelDownloadStatus}
          modelRuntimeStatus={state.modelRuntimeStatus}
          hasMoreAssets={state.hasMoreAssets}
          imageSearchActive={state.imageSearchPath !== null}
          imageDropActive={state.imageDropActive}
          imageSearchLabel={state.imageSearchPath === null ? '' : lastPathSegment(state.imageSearchPath)}
          isLoadingMore={state.isLoadingMore}
          isSearching={state.isSearching || assetsPending}
          query={state.query}
          selectedAsset={selected}
          onAddFolders={actions.onAddFolders}
          onQueryChange={actions.onQueryChange}
          onImageSearch={actions.onImageSearch}
          onImageDrop={actions.onImageDrop}
          onClearImageSearch={actions.onClearImageSearch}
          onLoadMoreAssets={actions.onLoadMoreAssets}
          onSelectAsset={actions.onSelectAsset}
          onCloseInspector={actions.onCloseInspector}
          onRevealAsset={actions.onRevealAsset}
          onCopyAssetPath={actions.onCopyAssetPath}
        />
      );
    }
    case 'settings':
      return (
        <SettingsScreen
          databaseStatus={state.databaseStatus}
          embeddingBusy={state.embeddingBusy}
          errorItems={state.errorItems}
          folders={state.folders}
          downloadStatus={state.modelDownloadStatus}
          modelProfiles={state.modelProfiles}
          runtimeProviders={state.runtimeProviders}
          runtimeStatus={state.modelRuntimeStatus}
          scenarioRoutes={state.scenarioRoutes}
          selectedDefaultProfileId={state.selectedDefaultProfileId}
          selectedRuntimeProviderId={state.selectedRuntimeProviderId}
          summary={state.indexingSummary}
          onAddFolders={actions.onAddFolders}
          onRelocateFolder={actions.onRelocateFolder}
          onRemoveFolderIndex={actions.onRemoveFolderIndex}
          onRescanFolder={actions.onRescanFolder}
          onRetryErrors={actions.onRetryErrors}
          onResolveErrors={actions.onResolveErrors}
          onRemoveErrorAssets={actions.onRemoveErrorAssets}
          onRetryModelDownload={actions.onRetryModelDownload}
          onFactoryReset={actions.onFactoryReset}
          onSelectDefaultProfile={actions.onSelectDefaultProfile}
          onSelectRuntimeProvider={actions.onSelectRuntimeProvider}
          onRevealPath={actions.onRevealPath}
        />
      );
  }
}

function WorkspaceView() {
  const { state, actions } = useWorkspace();
  return (
    <>
      <WorkspaceShell
        activeScreen={state.activeScreen}
        onScreenChange={actions.onScreenChange}
        onAddFolders={actions.onAddFolders}
        hasFolders={state.folders.length > 0}
        onOpenUpdate={state.updateInfo ? () => void actions.onOpenUpdate() : undefined}
        updateAction={state.updateAction}
        updateInfo={state.updateInfo}
      >
        <ActiveScreen />
      </WorkspaceShell>
      <OnboardingModal
        folders={state.folders}
        indexingOptions={state.indexingOptions}
        open={state.onboardingOpen}
        step={state.onboardingStep}
        onAddFolder={actions.onAddFolder}
        onIndexingOptionsChange={actions.onIndexingOptionsChange}
        onBack={actions.onBack}
        onClose={actions.onClose}
        onNext={actions.onNext}
      />
    </>
  );
}
