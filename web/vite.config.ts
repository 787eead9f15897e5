/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The shell serves dist/ at the root of its own scheme; the page lives at /app,
// so asset addresses are absolute.
export default defineConfig({
  base: '/',
  plugins: [react()],
  // The shell's development mode loads http://127.0.0.1:3000/app.
  server: {
    host: '127.0.0.1',
    port: 3000,
    strictPort: true,
    // The page reads the release version from the repository's VERSION file.
    fs: { allow: ['.', '../VERSION'] },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/support/setup.ts'],
    // Bounds that turn a hang into a failure, not goals: every test waits on
    // the event it needs. On an idle machine the slowest test (the first one
    // of a file to render the whole app) takes about 2 s; a CI machine may
    // have 2 cores under heavy load, where 5 s proved too tight, so they are
    // generous. A test stuck in a loop of promises never yields to this
    // timer; the whole run's bound in scripts/test stops that.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
