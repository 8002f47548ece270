import { defineConfig } from "vite";

// The page is served from the program's embedded asset table at app://localhost/,
// so every reference is relative to the root and the output is a flat dist folder.
export default defineConfig({
  root: "web",
  base: "/",
  publicDir: "public",
  build: {
    outDir: process.env.ORBELIN_WEB_OUT ?? "../web-dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      // The icon library marks its modules "use client" for frameworks that render on a
      // server; this page has no server components, so the bundler dropping the directive
      // changes nothing. Every other warning is shown.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE" && /"use client"/.test(warning.message)) return;
        warn(warning);
      },
      output: {
        entryFileNames: "assets/index-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
      },
    },
  },
  oxc: { jsx: { runtime: "automatic" } },
});
