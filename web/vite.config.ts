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
  },
});
