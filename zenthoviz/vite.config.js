// Vite build of the dashboard page; `npm run build` writes dist/, which DashboardGenerator.plot serves.
import { defineConfig } from 'vite';

export default defineConfig({
  // The server answers unknown paths with index.html, so asset URLs must not depend on the page path.
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    chunkSizeWarningLimit: 400,
  },
  worker: { format: 'es' },
  server: {
    // `npm run dev` forwards the API to a running plot(); dev/serve.py serves a synthetic result.
    proxy: { '/api': `http://127.0.0.1:${process.env.ZENTHOVIZ_API_PORT || 8000}` },
  },
});
