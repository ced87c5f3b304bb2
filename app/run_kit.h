// Makes the objects of a run behind their ports (app/services.h).
//
// run_kit itself builds nothing: every Make returns null, the answer for a kind whose
// class is not part of this build. standard_kit makes the classes of this build; a new
// sub-model class gets its adapter and its Make override there. Tests give the
// application kits of their own.
//
// Every Make except MakeSuperposition follows the constructors' error protocol: the code
// of a failure goes to error (0 = success) and nothing is thrown; the object made so far
// is returned also on failure, so that the application can keep it as the run keeps a
// failed build. MakeSuperposition throws its code instead.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/services.h"

class run_kit {
 public:
  virtual ~run_kit() = default;

  virtual std::unique_ptr<defaults_port> MakeDefaults(int& error, diagstream* diag,
                                                      const std::string& control_file,
                                                      int table_format, memory_grid* grids);
  virtual std::unique_ptr<meteo_port> MakeMeteo(int& error, const meteo_args& args);
  // ntracers and table are set on success; the table stays owned by the object.
  virtual std::unique_ptr<tracer_port> MakeTracers(int& error, diagstream* diag,
                                                   const std::string& compiled_path, int& ntracers,
                                                   const tracer_info_entry*& table,
                                                   unsigned char write_ascii_grids,
                                                   const char* input_dir, const char* output_dir);
  virtual std::unique_ptr<superposition_port> MakeSuperposition(const submodel_args& args);
  // meteo: entries 1..n of the run's interpolators; names: 1..n.
  virtual std::unique_ptr<precicorr_port> MakePrecipitationCorrection(
      int& error, const submodel_args& args, std::vector<meteo_port*> meteo,
      const std::vector<std::string>& names);
  virtual std::unique_ptr<radiation_port> MakeRadiationCorrection(int& error,
                                                                  const submodel_args& args);
  virtual std::unique_ptr<evapotranspiration_port> MakeEvapotranspiration(
      int& error, const submodel_args& args);
  virtual std::unique_ptr<snow_port> MakeSnow(int& error, const submodel_args& args);
  virtual std::unique_ptr<interception_port> MakeInterception(int& error,
                                                              const submodel_args& args);
  virtual std::unique_ptr<siltingup_port> MakeSiltingUp(int& error, const submodel_args& args);
  virtual std::unique_ptr<soil_port> MakeSoil(int& error, const submodel_args& args);
  virtual std::unique_ptr<surfacerouting_port> MakeSurfaceRouting(int& error,
                                                                  const submodel_args& args);
  virtual std::unique_ptr<irrigation_port> MakeIrrigation(int& error, const submodel_args& args);
  virtual std::unique_ptr<groundwater_port> MakeGroundwater(int& error, const submodel_args& args);
  virtual std::unique_ptr<routing_port> MakeRouting(int& error, const submodel_args& args);
};

// The classes of this build: defaultini, tracer_ini_class and meteointerpol.
class standard_kit : public run_kit {
 public:
  std::unique_ptr<defaults_port> MakeDefaults(int& error, diagstream* diag,
                                              const std::string& control_file, int table_format,
                                              memory_grid* grids) override;
  std::unique_ptr<meteo_port> MakeMeteo(int& error, const meteo_args& args) override;
  std::unique_ptr<tracer_port> MakeTracers(int& error, diagstream* diag,
                                           const std::string& compiled_path, int& ntracers,
                                           const tracer_info_entry*& table,
                                           unsigned char write_ascii_grids, const char* input_dir,
                                           const char* output_dir) override;
  std::unique_ptr<radiation_port> MakeRadiationCorrection(int& error,
                                                          const submodel_args& args) override;
  std::unique_ptr<evapotranspiration_port> MakeEvapotranspiration(
      int& error, const submodel_args& args) override;
  std::unique_ptr<interception_port> MakeInterception(int& error,
                                                      const submodel_args& args) override;
  std::unique_ptr<soil_port> MakeSoil(int& error, const submodel_args& args) override;
  std::unique_ptr<surfacerouting_port> MakeSurfaceRouting(int& error,
                                                          const submodel_args& args) override;
  std::unique_ptr<routing_port> MakeRouting(int& error, const submodel_args& args) override;
  std::unique_ptr<superposition_port> MakeSuperposition(const submodel_args& args) override;
  std::unique_ptr<precicorr_port> MakePrecipitationCorrection(
      int& error, const submodel_args& args, std::vector<meteo_port*> meteo,
      const std::vector<std::string>& names) override;
  std::unique_ptr<snow_port> MakeSnow(int& error, const submodel_args& args) override;
  std::unique_ptr<groundwater_port> MakeGroundwater(int& error, const submodel_args& args) override;
  std::unique_ptr<siltingup_port> MakeSiltingUp(int& error, const submodel_args& args) override;
  std::unique_ptr<irrigation_port> MakeIrrigation(int& error, const submodel_args& args) override;
};
