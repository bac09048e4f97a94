import { defineConfig } from 'vite';

// The program embeds exactly three files under fixed names, so every hash is pinned.
export default defineConfig({
  publicDir: false,
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: process.env.KORVEX_WEB_OUT || '../ui',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-BcTaItXg.js',
        chunkFileNames: 'assets/index-BcTaItXg.js',
        assetFileNames: 'assets/index-xk7bNPxE.css',
        codeSplitting: false,
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
