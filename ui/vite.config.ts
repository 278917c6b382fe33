import { defineConfig, loadEnv } from "vite";

// The web-font origins go into index.html; without them the document would
// link to nothing, so the build refuses to go on.
const FONT_ORIGIN_KEYS = ["VITE_FONT_STYLE_ORIGIN", "VITE_FONT_FILE_ORIGIN"];
// The page itself refuses to start without these; say so while building too.
const APP_CONSTANT_KEYS = ["VITE_APP_SUPABASE_URL", "VITE_APP_SUPABASE_ANON_KEY", "VITE_APP_API_BASE_URL"];

export default defineConfig(({ mode }) => {
  const env = loadEnv(mode, process.cwd(), "VITE_");
  for (const key of FONT_ORIGIN_KEYS) {
    if (!env[key]?.trim()) {
      throw new Error(`${key} is not set: set it in the environment or in ui/.env.${mode}`);
    }
  }
  for (const key of APP_CONSTANT_KEYS) {
    if (!env[key]?.trim()) {
      console.warn(`warning: ${key} is empty; the built page will refuse to start`);
    }
  }
  return {
    base: "/",
    esbuild: { jsx: "automatic", jsxImportSource: "preact" },
    build: {
      outDir: process.env.DIDAZUR_PAGE_OUT_DIR || "dist",
      emptyOutDir: true,
      sourcemap: true,
      modulePreload: { polyfill: false },
      cssCodeSplit: false,
      assetsInlineLimit: 0,
      rollupOptions: {
        output: {
          inlineDynamicImports: true,
          entryFileNames: "assets/index-[hash].js",
          assetFileNames: "assets/index-[hash][extname]",
        },
      },
    },
  };
});
