import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The page runs under a strict content-security policy inside the desktop
// shell: no inline scripts, no data: scripts, nothing from the network. The
// build settings below keep the output within it.
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: true,
    // data: URLs for small assets would be refused for scripts and fonts.
    assetsInlineLimit: 0,
    // The polyfill is injected as an inline script, which the policy blocks.
    modulePreload: { polyfill: false },
    target: "es2022",
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  server: {
    host: "127.0.0.1",
    port: 5173,
    strictPort: true,
  },
  preview: {
    host: "127.0.0.1",
    port: 4173,
    strictPort: true,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // The first test of a file also pays for loading React and jsdom, which
    // takes seconds on a busy two-core machine; hooks wait on the same.
    testTimeout: 30_000,
    hookTimeout: 30_000,
    // Few workers: the suite is small, and a C++ build usually shares the machine.
    maxWorkers: 2,
  },
});
