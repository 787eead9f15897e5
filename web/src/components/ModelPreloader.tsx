import { useEffect } from 'react';
import { isInsideShell } from '../api/bridge';
import { commandApi } from '../api/commandApi';

let preloadStarted = false;

// Once per page load, inside the shell: when the model files are missing, start
// their download before anything asks for them. Renders nothing.
export async function preloadModel(api: Pick<typeof commandApi, 'probeModelRuntime' | 'startModelDownload'> = commandApi): Promise<void> {
  try {
    const status = await api.probeModelRuntime();
    if (!status.available && status.status === 'model_files_missing') await api.startModelDownload();
  } catch (error) {
    console.warn('Silent model preload failed', error);
  }
}

export function ModelPreloader() {
  useEffect(() => {
    if (preloadStarted || !isInsideShell()) return;
    preloadStarted = true;
    void preloadModel();
  }, []);
  return null;
}
