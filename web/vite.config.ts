import { defineConfig } from 'vitest/config';

// React's JSX is compiled by esbuild (automatic runtime); no plugin needed.
// `npm run dev` proxies the API to a service started with `bash tools/run.sh`.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist/client',
    emptyOutDir: true,
    sourcemap: false,
    chunkSizeWarningLimit: 800,
  },
  server: {
    proxy: { '/api': 'http://127.0.0.1:8787' },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
});
